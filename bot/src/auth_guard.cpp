/*
 * Turns a request into either a signed-in user or the finished response that takes the handler's
 * place. The checks run in a fixed order, first for a configured client, then for an Authorization
 * header, then for the session cookie, and the first that refuses or accepts settles the outcome.
 */
#include "auth_guard.hpp"

#include "http/request.hpp"

namespace bot {

std::string login_redirect_target(std::string_view request_target) {
    // Without the encoding, an & in the target would end the next value early and the rest would
    // be read as further login parameters.
    return "/auth/login?next=" + http::percent_encode(request_target);
}

// state and request are references held across a co_await, so the caller must keep both alive
// until the result arrives.
boost::asio::awaitable<std::expected<SignedIn, http::ServerResponse>> authenticate(const AppState& state,
                                                                                   const http::ServerRequest& request,
                                                                                   WhenSignedOut answer) {
    auto refuse = [&]() -> http::ServerResponse {
        if (answer == WhenSignedOut::unauthorized) return http::respond(http::Status::unauthorized);
        auto response = http::respond(http::Status::found);
        response.set(http::Field::location, login_redirect_target(request.target()));
        // The redirect holds only while the user is signed out; a stored copy could send them back
        // to the login after signing in.
        response.set(http::Field::cache_control, "no-store");
        return response;
    };
    if (!state.oidc_client) co_return std::unexpected(refuse());
    if (http::header(request, "Authorization")) {
        // A broken or foreign token is refused outright, even for a page: redirecting an API
        // client to a sign-in page helps nobody.
        auto token = http::bearer_token(request);
        if (!token) co_return std::unexpected(http::respond(http::Status::unauthorized));
        auto claims = co_await state.oidc_client->verify_bearer(std::string(*token));
        if (!claims) co_return std::unexpected(http::respond(http::Status::unauthorized));
        co_return SignedIn{AuthUser{std::move(*claims)}, Credential::bearer};
    }
    auto cookie = http::cookie(request, session_cookie_name);
    if (!cookie) co_return std::unexpected(refuse());
    auto claims = state.oidc_client->read_session(*cookie);
    if (!claims) co_return std::unexpected(refuse());
    co_return SignedIn{AuthUser{std::move(*claims)}, Credential::session_cookie};
}

}  // namespace bot
