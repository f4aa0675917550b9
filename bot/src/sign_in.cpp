#include "sign_in.hpp"

namespace bot {

boost::asio::awaitable<std::expected<std::shared_ptr<Authenticator>, std::string>> make_oidc_client(
    boost::asio::any_io_executor, const OidcConfig&, const std::string&) {
    co_return std::unexpected(std::string("OpenID Connect sign-in is not available in this build"));
}

void add_sign_in_routes(http::Router&, const AppState&, std::shared_ptr<Authenticator>) {}

}  // namespace bot
