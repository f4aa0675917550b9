#pragma once
// Sign-in against the configured OpenID provider, and the checks of sessions and bearer tokens.
//
// Browser flow (authorization code with PKCE S256, state and nonce):
//   GET /auth/login?next=/bots/x/logs  -> 302 to the provider; the login's state, nonce, PKCE
//                                         verifier and `next` ride in a short-lived signed
//                                         cookie scoped to /auth/callback (no server-side store,
//                                         so any instance can finish the login)
//   GET /auth/callback?code&state      -> code exchanged with the client secret, the ID token
//                                         verified (JWKS signature RS256/ES256, iss, aud, exp,
//                                         nonce), then the signed session cookie is set and the
//                                         browser sent to `next`
//   POST /auth/logout                  -> the session cookie is cleared
// `next` is only ever a local path ("/..." but not "//..."); anything else becomes "/".
//
// Bearer tokens: a JWT of the same issuer, checked for signature, iss, exp (60 s leeway) and an
// audience that holds the client id (or azp equal to it), no nonce. A token whose kid is not in
// the keys fetches the JWKS again, at most once per `jwks_refetch_interval`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "auth_guard.hpp"
#include "http/router.hpp"
#include "state.hpp"

namespace bot {

inline constexpr std::string_view login_cookie_name = "bot_login";
inline constexpr std::chrono::seconds session_lifetime{8 * 3600};
inline constexpr std::chrono::seconds login_lifetime{600};
inline constexpr std::chrono::seconds jwks_refetch_interval{10};

// Reads the provider's discovery document and its keys; the error names the step.
boost::asio::awaitable<std::expected<std::shared_ptr<Authenticator>, std::string>> make_oidc_client(
    boost::asio::any_io_executor executor, const OidcConfig& config, const std::string& session_secret);

// GET /auth/login, GET /auth/callback, POST /auth/logout. `client` comes from make_oidc_client.
void add_sign_in_routes(http::Router& router, const AppState& state, std::shared_ptr<Authenticator> client);

// `next` when it is a local path, else "/".
std::string local_path_or_root(std::string_view next);

}  // namespace bot
