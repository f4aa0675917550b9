#pragma once
// Browser sign-in by the OpenID Connect authorization code flow, and the checks of sessions and
// bearer tokens against the configured provider.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "auth_guard.hpp"
#include "http/router.hpp"
#include "state.hpp"

namespace bot {

class OidcClient;

// Reads the provider's discovery document and keys.
boost::asio::awaitable<std::expected<std::shared_ptr<Authenticator>, std::string>> make_oidc_client(
    boost::asio::any_io_executor executor, const OidcConfig& config, const std::string& session_secret);

// GET /auth/login, GET /auth/callback, POST /auth/logout.
void add_sign_in_routes(http::Router& router, const AppState& state, std::shared_ptr<Authenticator> client);

}  // namespace bot
