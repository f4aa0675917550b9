#pragma once
// `AuthUser`: the signed-in user of a request, the first input of every protected handler.
//
// A request is signed in by an "Authorization: Bearer <JWT>" header (API clients) or, without
// one, by the signed session cookie that the browser sign-in sets. A bearer header is never
// mixed with the cookie: when present, it alone decides. A tampered, expired or absent
// credential counts as none, and the request is answered here: a page request with a 302 to
// /auth/login?next=<the requested path>, anything else (WebSockets, API calls) with a bare 401.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "claims.hpp"
#include "http/message.hpp"
#include "state.hpp"

namespace bot {

inline constexpr std::string_view session_cookie_name = "bot_session";

struct AuthUser {
    UserClaims claims;
};

// How a request proved who it is. Only cookies ride along on cross-site requests, so only they
// need the Origin check of WebSocket upgrades.
enum class Credential { session_cookie, bearer };

struct SignedIn {
    AuthUser user;
    Credential via;
};

// Checks credentials for the configured provider. Implementations are thread-safe.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    // The claims a session cookie's value carries; absent when it is tampered with or expired.
    virtual std::optional<UserClaims> read_session(std::string_view cookie_value) const = 0;
    // The claims of a bearer JWT; absent when it fails any check.
    virtual boost::asio::awaitable<std::optional<UserClaims>> verify_bearer(std::string token) = 0;
};

enum class WhenSignedOut { redirect_to_login, unauthorized };

// The signed-in user, or the response that answers the request instead.
boost::asio::awaitable<std::expected<SignedIn, http::ServerResponse>> authenticate(const AppState& state,
                                                                                   const http::ServerRequest& request,
                                                                                   WhenSignedOut answer);

// "/auth/login?next=<path and query, percent-encoded>"
std::string login_redirect_target(std::string_view request_target);

}  // namespace bot
