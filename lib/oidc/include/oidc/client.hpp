#pragma once
// The OIDC client of a web program: the configured provider's metadata and keys, the login
// (authorization code flow with PKCE), and token checks for sessions and bearer tokens.
//
//   auto client = co_await oidc::Client::discover(config, oidc::http_fetcher(http_client));
//   auto login = (*client)->begin_login();            // redirect to login->url, keep the rest
//   auto user = co_await (*client)->complete_login(code, login->code_verifier, login->nonce);
//   auto api_user = co_await (*client)->verify_bearer(token);
//
// Flow: `discover` fetches the discovery document (its issuer must be the configured one) and
// the JWKS, and fails when either is unusable. Tokens are checked against the cached JWKS; a
// token whose kid is unknown makes the client fetch the JWKS once more (keys rotate), at most
// once per `jwks_refetch_interval` and by one coroutine at a time: coroutines that meet the same
// unknown kid meanwhile wait for that fetch and use its result.
//
// Guarantees: safe to share between coroutines and threads (one shared_ptr). Secrets (client
// secret, codes, tokens) never appear in an Error's text. The HTTP goes through a `Fetcher`,
// which bounds time and size (see http_fetcher.hpp for the HTTP client's).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/rwlock.hpp"
#include "common/auth.hpp"
#include "oidc/error.hpp"
#include "oidc/flow.hpp"
#include "oidc/jwk.hpp"

namespace oidc {

struct FetchResponse {
    unsigned status = 0;
    std::string body{};
};

// The HTTP the client needs. A failure is the transport's text (no secrets in it).
class Fetcher {
  public:
    virtual ~Fetcher() = default;
    virtual boost::asio::awaitable<std::expected<FetchResponse, std::string>> get(std::string url) = 0;
    // POST of a form body with the given headers.
    virtual boost::asio::awaitable<std::expected<FetchResponse, std::string>> post(
        std::string url, std::string body, std::vector<std::pair<std::string, std::string>> headers) = 0;
};

struct ClientOptions {
    std::vector<std::string> algorithms{"RS256", "ES256"};
    std::chrono::seconds leeway{60};
    std::chrono::steady_clock::duration jwks_refetch_interval = std::chrono::seconds(30);
};

// What a login needs to remember between the redirect and the callback (keep it server-side or
// in a signed, short-lived cookie).
struct LoginRequest {
    std::string url;  // the provider's authorization URL to redirect the browser to
    std::string state;
    std::string nonce;
    std::string code_verifier;
};

class Client {
  public:
    static boost::asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> discover(
        common::auth::OidcConfig config, std::shared_ptr<Fetcher> fetcher, ClientOptions options = {});

    const ProviderMetadata& provider() const { return provider_; }
    const common::auth::OidcConfig& config() const { return config_; }

    // Fresh state, nonce and PKCE verifier, and the authorization URL carrying them.
    std::expected<LoginRequest, Error> begin_login() const;

    // The token endpoint's answer to the code (ErrorKind::provider or transport on failure).
    boost::asio::awaitable<std::expected<TokenResponse, Error>> exchange_code(
        std::string code, std::string code_verifier) const;

    // Verifies a JWT from this provider (see token.hpp for the rules); with `nonce`, the token
    // must carry it.
    boost::asio::awaitable<std::expected<nlohmann::json, Error>> verify(
        std::string token, std::optional<std::string> nonce = std::nullopt);

    // exchange_code, then the ID token verified with the login's nonce, then its UserClaims.
    boost::asio::awaitable<std::expected<common::auth::UserClaims, Error>> complete_login(
        std::string code, std::string code_verifier, std::string nonce);

    // An `Authorization: Bearer` token (ID token or JWT access token): verified without nonce.
    boost::asio::awaitable<std::expected<common::auth::UserClaims, Error>> verify_bearer(std::string token);

    // JWKS documents fetched so far (the first one by `discover`).
    std::uint64_t jwks_fetches() const;

    Client(common::auth::OidcConfig config, std::shared_ptr<Fetcher> fetcher, ClientOptions options,
           ProviderMetadata provider);

  private:
    struct Keys {
        std::shared_ptr<const Jwks> jwks;
        std::uint64_t generation = 0;
    };
    Keys keys() const;
    boost::asio::awaitable<std::expected<void, Error>> fetch_jwks();

    common::auth::OidcConfig config_;
    std::shared_ptr<Fetcher> fetcher_;
    ClientOptions options_;
    ProviderMetadata provider_;

    mutable std::mutex mutex_;  // guards the three below
    std::shared_ptr<const Jwks> jwks_;
    std::uint64_t generation_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_fetch_;
    async::RwLock refetch_;  // taken exclusively by the one coroutine that refetches
};

}  // namespace oidc
