/*
 * Runs the browser login and checks tokens against one provider's keys. `discover` builds a client
 * only once both the provider's metadata and a first key set are loaded; `begin_login` then yields
 * the redirect, and `complete_login` swaps the code for tokens and verifies the ID token. Bearer
 * tokens take the same `verify` path, which may refetch the keys once. The key set, its generation
 * and the time of the last fetch are shared between calls and guarded by `mutex_`, which is not
 * held across a `co_await`.
 */
#include "oidc/client.hpp"

#include "oidc/pkce.hpp"
#include "oidc/token.hpp"

namespace oidc {
namespace {

Error transport(std::string what, const std::string& failure) {
    return Error{ErrorKind::transport, std::move(what) + ": " + failure};
}

}  // namespace

Client::Client(common::auth::OidcConfig config, std::shared_ptr<Fetcher> fetcher, ClientOptions options,
               ProviderMetadata provider)
    : config_(std::move(config)),
      fetcher_(std::move(fetcher)),
      options_(std::move(options)),
      provider_(std::move(provider)) {}

boost::asio::awaitable<std::expected<std::shared_ptr<Client>, Error>> Client::discover(
    common::auth::OidcConfig config, std::shared_ptr<Fetcher> fetcher, ClientOptions options) {
    auto answer = co_await fetcher->get(discovery_url(config.issuer_url));
    if (!answer) co_return std::unexpected(transport("discovery document", answer.error()));
    if (answer->status != 200)
        co_return std::unexpected(
            Error{ErrorKind::discovery, "discovery document answered " + std::to_string(answer->status)});
    auto provider = parse_discovery(answer->body, config.issuer_url);
    if (!provider) co_return std::unexpected(provider.error());
    // `config` and `fetcher` are moved from here, so the discovery request and the issuer
    // comparison have to come first.
    auto client = std::make_shared<Client>(std::move(config), std::move(fetcher), std::move(options),
                                           std::move(*provider));
    if (auto fetched = co_await client->fetch_jwks(); !fetched) co_return std::unexpected(fetched.error());
    co_return client;
}

// Nothing made here is stored in the client: the caller must keep state, nonce and verifier until
// the callback, since `complete_login` takes the verifier and nonce back as arguments.
std::expected<LoginRequest, Error> Client::begin_login() const {
    auto state = random_token();
    auto nonce = random_token();
    auto pkce = make_pkce();
    if (!state || !nonce || !pkce)
        return std::unexpected(Error{ErrorKind::crypto, "no random bytes from openssl"});
    LoginRequest out;
    out.url = authorization_url(provider_, config_,
                                {.state = *state, .nonce = *nonce, .code_challenge = pkce->challenge});
    out.state = std::move(*state);
    out.nonce = std::move(*nonce);
    out.code_verifier = std::move(pkce->verifier);
    return out;
}

boost::asio::awaitable<std::expected<TokenResponse, Error>> Client::exchange_code(
    std::string code, std::string code_verifier) const {
    auto request = token_request(provider_, config_, code, code_verifier, choose_client_auth(provider_));
    auto answer =
        co_await fetcher_->post(std::move(request.url), std::move(request.body), std::move(request.headers));
    if (!answer) co_return std::unexpected(transport("token endpoint", answer.error()));
    co_return parse_token_response(answer->status, answer->body);
}

// Returns keys and generation under one lock, so the pair matches. The shared pointer keeps that
// key set alive even if a refetch replaces it meanwhile.
Client::Keys Client::keys() const {
    std::lock_guard lock(mutex_);
    return {jwks_, generation_};
}

// The generation rises by one per key set stored, so failed fetches are not counted.
std::uint64_t Client::jwks_fetches() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// On any failure the previous key set and generation stay in place.
boost::asio::awaitable<std::expected<void, Error>> Client::fetch_jwks() {
    {
        // Stamped before the request, so a failed or slow fetch also starts the refetch interval
        // and a provider in trouble is not asked again at once.
        std::lock_guard lock(mutex_);
        last_fetch_ = std::chrono::steady_clock::now();
    }
    auto answer = co_await fetcher_->get(provider_.jwks_uri);
    if (!answer) co_return std::unexpected(transport("jwks", answer.error()));
    if (answer->status != 200)
        co_return std::unexpected(
            Error{ErrorKind::discovery, "jwks answered " + std::to_string(answer->status)});
    auto jwks = parse_jwks(answer->body);
    if (!jwks) co_return std::unexpected(Error{ErrorKind::discovery, "jwks: " + jwks.error().text()});
    std::lock_guard lock(mutex_);
    // A new object replaces the old one instead of changing it, because snapshots from `keys()`
    // may still be in use.
    jwks_ = std::make_shared<const Jwks>(std::move(*jwks));
    ++generation_;
    co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<nlohmann::json, Error>> Client::verify(
    std::string token, std::optional<std::string> nonce) {
    // Built anew for each pass, so the default `now` is read again after a refetch that may have
    // taken a while.
    auto options = [&] {
        VerifyOptions o;
        o.issuer = config_.issuer_url;
        o.client_id = config_.client_id;
        o.algorithms = options_.algorithms;
        o.leeway = options_.leeway;
        o.nonce = nonce;
        return o;
    };
    static const Jwks no_keys;
    const auto before = keys();
    auto result = verify_jwt(token, before.jwks ? *before.jwks : no_keys, options());
    // Only an unknown key can be cured by newer keys; every other outcome is final.
    if (result || result.error().kind != ErrorKind::unknown_key) co_return result;

    {
        auto exclusive = co_await refetch_.lock();
        // A changed generation means another caller refetched while this one waited for the lock.
        // If ten calls miss at generation 1, the first moves it to 2 and the other nine skip
        // straight to the second check.
        if (keys().generation == before.generation) {
            bool allowed = false;
            {
                std::lock_guard lock(mutex_);
                allowed = !last_fetch_ ||
                          std::chrono::steady_clock::now() - *last_fetch_ >= options_.jwks_refetch_interval;
            }
            // Within the interval the unknown-key error stands, so tokens with made-up key ids
            // cannot cause a fetch each. The fetch made by `discover` counts too.
            if (!allowed) co_return result;
            if (auto fetched = co_await fetch_jwks(); !fetched) co_return std::unexpected(fetched.error());
        }
    }
    const auto after = keys();
    co_return verify_jwt(token, after.jwks ? *after.jwks : no_keys, options());
}

boost::asio::awaitable<std::expected<common::auth::UserClaims, Error>> Client::complete_login(
    std::string code, std::string code_verifier, std::string nonce) {
    auto tokens = co_await exchange_code(std::move(code), std::move(code_verifier));
    if (!tokens) co_return std::unexpected(tokens.error());
    auto claims = co_await verify(std::move(tokens->id_token), std::move(nonce));
    if (!claims) co_return std::unexpected(claims.error());
    co_return user_claims(*claims);
}

boost::asio::awaitable<std::expected<common::auth::UserClaims, Error>> Client::verify_bearer(
    std::string token) {
    auto claims = co_await verify(std::move(token));
    if (!claims) co_return std::unexpected(claims.error());
    co_return user_claims(*claims);
}

}  // namespace oidc
