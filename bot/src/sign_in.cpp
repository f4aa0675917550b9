/*
 * Signs users in through an OpenID provider and recognises them on later requests.
 * `make_oidc_client` fetches the provider's metadata and keys once at start-up; /auth/login then
 * redirects to the provider and leaves the login's secrets in a sealed cookie, and /auth/callback
 * opens that cookie, trades the code for an ID token, verifies it and sets the session cookie. No
 * login or session is stored on the server: both live in signed cookies. What the io threads share
 * and change is the key set, replaced when a token names an unknown key, and the cache of verified
 * bearer tokens.
 */
#include "sign_in.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "http/client.hpp"
#include "http/request.hpp"
#include "log/log.hpp"
#include "oidc/base64url.hpp"
#include "oidc/flow.hpp"
#include "oidc/jwk.hpp"
#include "oidc/pkce.hpp"
#include "oidc/session.hpp"
#include "oidc/token.hpp"
#include "oidc/token_cache.hpp"

namespace bot {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

// Limits on each request to the provider. Start-up makes two in a row, discovery and keys, so a
// silent provider can hold it for up to 20 seconds.
constexpr std::size_t document_limit = 1024 * 1024;
constexpr auto provider_timeout = std::chrono::seconds(10);

// Cuts to whole seconds. `seal` and `unseal` both go through it, so they compare like with like.
std::int64_t unix_seconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// What a login in progress remembers between /auth/login and /auth/callback.
struct PendingLogin {
    // Sent to the provider and echoed in the callback, where it must equal this copy.
    std::string state;
    // Comes back inside the signed ID token and ties that token to this login.
    std::string nonce;
    // The PKCE secret: the provider sees only its challenge at login and the verifier itself with
    // the code.
    std::string verifier;
    // Already through `local_path_or_root` when stored, and covered by the seal, so the callback
    // redirects to it without another check.
    std::string next;
};

// One instance serves all io threads. `mutex_` guards the key set, its generation and the time of
// the last refetch; apart from those and the bearer cache, the members are set by the constructor
// and then only read.
class OidcClient : public Authenticator {
public:
    // The prefix makes the login cookie's HMAC key differ from the session secret itself, so the
    // two kinds of cookie are not signed with the same key string.
    OidcClient(http::Client http, OidcConfig config, oidc::ProviderMetadata provider, oidc::Jwks keys,
               oidc::SessionCodec sessions, std::string secret)
        : http_(std::move(http)),
          config_(std::move(config)),
          provider_(std::move(provider)),
          keys_(std::make_shared<const oidc::Jwks>(std::move(keys))),
          sessions_(std::move(sessions)),
          login_key_("bot-login-state:" + secret) {}

    // Answers from the cookie and the codec alone, without asking the provider. Whatever the
    // reason for a refusal, the caller sees no user.
    std::optional<UserClaims> read_session(std::string_view value) const override {
        auto session = sessions_.decode(value);
        if (!session) return std::nullopt;
        return std::move(session->claims);
    }

    // API clients send the same token with every request: its signature is checked once, and
    // the cache still judges its expiry each time (see oidc/token_cache.hpp).
    asio::awaitable<std::optional<UserClaims>> verify_bearer(std::string token) override {
        // The lookup names the key set now in force: an entry stored under generation 0 is asked
        // for with generation 1 after a refetch, so the cache can tell that other keys verified
        // it.
        if (auto cached = bearer_cache_.find(token, keys().generation, Clock::now())) co_return std::move(*cached);
        // No nonce: an API token does not belong to a login started here.
        auto verified = co_await verify_claims(token, std::nullopt);
        if (!verified) co_return std::nullopt;
        auto claims = oidc::user_claims(verified->claims);
        if (!claims) co_return std::nullopt;
        // Stores the generation that verified the token, not a fresh `keys().generation`, which
        // another request may have raised meanwhile. `at` and `get` throw without a numeric `exp`,
        // so this relies on `verify_jwt` accepting only tokens that have one. It is read as a
        // double because JWT times may have fractions.
        bearer_cache_.insert(token, verified->generation, *claims, verified->claims.at("exp").get<double>());
        co_return std::move(*claims);
    }

    // The token's user, fetching the keys again once for an unknown kid.
    asio::awaitable<std::expected<UserClaims, oidc::Error>> verify(const std::string& token,
                                                                    std::optional<std::string> nonce) {
        // Skips the bearer cache, since the callback sees an ID token once. A failure in
        // `user_claims` reaches the caller in the same way as a failed verification.
        auto verified = co_await verify_claims(token, std::move(nonce));
        if (!verified) co_return std::unexpected(verified.error());
        co_return oidc::user_claims(verified->claims);
    }

    // Trades the callback's code for an ID token. The verifier shows the provider that the request
    // comes from the party that began the login. The token returned here is not yet verified; the
    // callback passes it to `verify`.
    asio::awaitable<std::expected<std::string, std::string>> exchange(const std::string& code,
                                                                      const std::string& verifier) {
        const auto request = oidc::token_request(provider_, config_, code, verifier, oidc::choose_client_auth(provider_));
        http::ClientRequest post{.method = boost::beast::http::verb::post,
                                 .url = request.url,
                                 .body = request.body,
                                 .timeout = provider_timeout,
                                 .body_limit = document_limit};
        for (const auto& [name, value] : request.headers) post.headers.push_back({name, value});
        auto answer = co_await http_.request(std::move(post));
        if (!answer) co_return std::unexpected("token endpoint: " + answer.error().text());
        // The status goes to the parser along with the body, so error answers are judged there
        // too.
        auto tokens = oidc::parse_token_response(answer->status, answer->body);
        if (!tokens) co_return std::unexpected(tokens.error().text());
        co_return tokens->id_token;
    }

    // Takes the challenge separately so that the verifier stays out of a URL the browser and the
    // provider see.
    std::string login_url(const PendingLogin& login, const std::string& challenge) const {
        return oidc::authorization_url(provider_, config_, {login.state, login.nonce, challenge});
    }

    std::string session_cookie(const UserClaims& claims) const {
        // The end is counted from now, not from the ID token's `exp`; the callback gives the
        // cookie the same lifetime.
        return sessions_.encode(claims, Clock::now() + session_lifetime);
    }

    // base64url(json) "." base64url(HMAC-SHA256)
    std::string seal(const PendingLogin& login) const {
        // Signed but not encrypted: the browser can read the content but not change it unnoticed.
        // The expiry is part of the signed content because a cookie's Max-Age is enforced by the
        // browser alone.
        const nlohmann::json payload = {{"s", login.state},
                                        {"n", login.nonce},
                                        {"v", login.verifier},
                                        {"x", login.next},
                                        {"exp", unix_seconds(Clock::now() + login_lifetime)}};
        const auto body = oidc::base64url_encode(payload.dump());
        return body + "." + mac(body);
    }

    // Reverses `seal`. The order matters: size, then MAC, then decoding, so the JSON parser only
    // sees text sealed with this key. Each failure gives the same empty result.
    std::optional<PendingLogin> unseal(std::string_view value) const {
        if (value.size() > oidc::kMaxSessionCookie) return std::nullopt;
        // The base64url alphabet has no dot, so the first one is the separator.
        const auto dot = value.find('.');
        if (dot == std::string_view::npos) return std::nullopt;
        const auto body = value.substr(0, dot);
        const auto expected = mac(body);
        const auto given = value.substr(dot + 1);
        // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both sides. Its running time does not depend on where they differ, so it does not show
        // how much of a guess was right.
        if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
            return std::nullopt;
        auto decoded = oidc::base64url_decode(body);
        if (!decoded) return std::nullopt;
        try {
            const auto j = nlohmann::json::parse(*decoded);
            // The second named by `exp` still counts: with exp 1000 the login is accepted at 1000
            // and refused at 1001.
            if (j.at("exp").get<std::int64_t>() < unix_seconds(Clock::now())) return std::nullopt;
            return PendingLogin{j.at("s").get<std::string>(), j.at("n").get<std::string>(),
                                j.at("v").get<std::string>(), j.at("x").get<std::string>()};
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    }

private:
    // A key set and its number taken together, so that a result can be tied to the keys behind it.
    struct KeySet {
        std::shared_ptr<const oidc::Jwks> jwks;
        std::uint64_t generation = 0;  // counts the key sets fetched, so cached tokens know theirs
    };
    // Copies the pointer under the lock and verifies outside it. A set replaced in the meantime
    // stays alive for as long as a caller holds it.
    KeySet keys() const {
        std::lock_guard lock(mutex_);
        return {keys_, generation_};
    }

    struct Verified {
        nlohmann::json claims;
        std::uint64_t generation = 0;
    };
    // The shared path of `verify` and `verify_bearer`. It tries the keys at hand and at most once
    // more after a refetch, then returns the claims with the generation that accepted them.
    asio::awaitable<std::expected<Verified, oidc::Error>> verify_claims(const std::string& token,
                                                                         std::optional<std::string> nonce) {
        oidc::VerifyOptions options{.issuer = provider_.issuer, .client_id = config_.client_id, .nonce = nonce};
        auto current = keys();
        auto verified = oidc::verify_jwt(token, *current.jwks, options);
        // Only an unknown key leads to a refetch, which is how a rotated provider key is picked
        // up. The conditions run left to right, so an expired or badly signed token causes no
        // request to the provider.
        if (!verified && verified.error().kind == oidc::ErrorKind::unknown_key && co_await refetch_keys()) {
            // Read again through `keys()` so that set and generation match even if another refetch
            // has finished since.
            current = keys();
            verified = oidc::verify_jwt(token, *current.jwks, options);
        }
        if (!verified) co_return std::unexpected(verified.error());
        co_return Verified{std::move(*verified), current.generation};
    }

    // True only when this call has put a new key set in place. The limit keeps tokens with made-up
    // key ids from causing one request to the provider each.
    asio::awaitable<bool> refetch_keys() {
        {
            std::lock_guard lock(mutex_);
            // The steady clock, because a change of the system time must not stretch or shorten
            // the interval.
            const auto now = std::chrono::steady_clock::now();
            if (last_fetch_ && now - *last_fetch_ < jwks_refetch_interval) co_return false;
            // Noted before the request, so callers arriving while it runs get false instead of
            // starting a second one, and a failed fetch uses up the interval too.
            last_fetch_ = now;
        }
        // The block above has released the lock: a coroutine may resume on another thread, and a
        // std::mutex must be unlocked by the thread that locked it.
        auto fetched = co_await fetch_jwks(http_, provider_.jwks_uri);
        if (!fetched) {
            // The old keys stay in force, so tokens signed with them still verify.
            logging::warn("jwks refetch failed", {{"error", fetched.error()}});
            co_return false;
        }
        std::lock_guard lock(mutex_);
        // Set and generation change under one lock, so `keys()` cannot pair the new set with the
        // old number.
        keys_ = std::make_shared<const oidc::Jwks>(std::move(*fetched));
        ++generation_;
        co_return true;
    }

public:
    // Static because `make_oidc_client` needs it before a client exists. Only status 200 counts as
    // success, and the error text names the URL for the log.
    static asio::awaitable<std::expected<std::string, std::string>> fetch(const http::Client& http,
                                                                          const std::string& url) {
        http::ClientRequest get{.url = url, .timeout = provider_timeout, .body_limit = document_limit};
        get.headers.push_back({"Accept", "application/json"});
        auto answer = co_await http.request(std::move(get));
        if (!answer) co_return std::unexpected(answer.error().text());
        if (answer->status != 200) co_return std::unexpected(url + ": status " + std::to_string(answer->status));
        co_return std::move(answer->body);
    }

    static asio::awaitable<std::expected<oidc::Jwks, std::string>> fetch_jwks(const http::Client& http,
                                                                              const std::string& url) {
        auto document = co_await fetch(http, url);
        if (!document) co_return std::unexpected("jwks: " + document.error());
        auto keys = oidc::parse_jwks(*document);
        if (!keys) co_return std::unexpected("jwks: " + keys.error().text());
        co_return std::move(*keys);
    }

private:
    // Gives the HMAC-SHA256 of `data` as base64url text. The buffer has room for the largest
    // digest OpenSSL knows; `length` comes back as 32 for SHA-256, and only those bytes are
    // encoded.
    std::string mac(std::string_view data) const {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha256(), login_key_.data(), static_cast<int>(login_key_.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
        return oidc::base64url_encode(std::string_view(reinterpret_cast<const char*>(out), length));
    }

    http::Client http_;
    OidcConfig config_;
    oidc::ProviderMetadata provider_;
    // Mutable so that the const `keys()` can lock it.
    mutable std::mutex mutex_;
    std::shared_ptr<const oidc::Jwks> keys_;
    // 0 stands for the set fetched at start-up; each successful refetch adds one.
    std::uint64_t generation_ = 0;
    // Empty until the first refetch. The fetch at start-up is not counted, so an unknown key soon
    // after a start is looked up at once.
    std::optional<std::chrono::steady_clock::time_point> last_fetch_;
    // Takes the verifier's default leeway, which `verify_claims` uses as well, so a cached token
    // is given the same grace at expiry as a fresh one.
    oidc::TokenCache bearer_cache_{{.leeway = oidc::VerifyOptions{}.leeway}};
    oidc::SessionCodec sessions_;
    std::string login_key_;
};

std::string set_cookie(std::string_view name, std::string value, std::string path, std::chrono::seconds max_age,
                       bool secure) {
    // Lax rather than Strict: the callback is a navigation coming from the provider's site, and a
    // Strict cookie would be withheld there. A `max_age` of 0 makes the browser delete the cookie,
    // provided name and path are those it was set with.
    http::SetCookie cookie{.name = std::string(name),
                           .value = std::move(value),
                           .path = std::move(path),
                           .max_age = max_age,
                           .http_only = true,
                           .secure = secure,
                           .same_site = "Lax"};
    return http::format_set_cookie(cookie).value();  // names and values here are always cookie-safe
}

// The reason goes to the log alone; the browser gets one fixed text whichever check failed.
http::ServerResponse sign_in_failed(std::string_view why) {
    logging::warn("sign-in failed", {{"reason", why}});
    auto response = http::respond(http::Status::bad_request, "sign-in failed\n", "text/plain; charset=utf-8");
    response.set(http::Field::cache_control, "no-store");
    return response;
}

// Not to be stored, because the redirects made here carry one login's state or come with cookies.
http::ServerResponse redirect(http::Status status, const std::string& location) {
    auto response = http::respond(status);
    response.set(http::Field::location, location);
    response.set(http::Field::cache_control, "no-store");
    return response;
}

}  // namespace

// Keeps the redirect after sign-in on this service. "/bots/7/logs" is returned as it is; "",
// "bots/7", "//host/x" and anything over 2048 bytes become "/".
std::string local_path_or_root(std::string_view next) {
    if (next.empty() || next[0] != '/' || next.size() > 2048) return "/";
    // The length test lets a plain "/" through without reading past its end. Browsers read a
    // backslash here as a slash.
    if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";  // another host
    // Refuses spaces and control characters, among them the line ends that would break the
    // Location header, and backslashes at any position. Bytes from 0x80 up pass.
    for (const unsigned char c : next)
        if (c < 0x21 || c == 0x7f || c == '\\') return "/";
    return std::string(next);
}

// Builds the client or says why it cannot. The session secret is judged first, before any network
// traffic, and an unreachable provider is an error here, which `serve` turns into exit code 1.
asio::awaitable<std::expected<std::shared_ptr<Authenticator>, std::string>> make_oidc_client(
    asio::any_io_executor executor, const OidcConfig& config, const std::string& session_secret) {
    auto sessions = oidc::SessionCodec::create(session_secret);
    if (!sessions) co_return std::unexpected("SESSION_SECRET: " + sessions.error().text());
    auto http = http::Client::create(executor, {});
    if (!http) co_return std::unexpected(http.error().text());
    auto document = co_await OidcClient::fetch(*http, oidc::discovery_url(config.issuer_url));
    if (!document) co_return std::unexpected("discovery: " + document.error());
    // The configured issuer is passed along so that the document can be held against it.
    auto provider = oidc::parse_discovery(*document, config.issuer_url);
    if (!provider) co_return std::unexpected(provider.error().text());
    auto keys = co_await OidcClient::fetch_jwks(*http, provider->jwks_uri);
    if (!keys) co_return std::unexpected(keys.error());
    std::shared_ptr<Authenticator> client = std::make_shared<OidcClient>(
        std::move(*http), config, std::move(*provider), std::move(*keys), std::move(*sessions), session_secret);
    co_return client;
}

void add_sign_in_routes(http::Router& router, const AppState& state, std::shared_ptr<Authenticator> authenticator) {
    // The routes need `OidcClient`'s own methods, which `Authenticator` does not offer. A null
    // pointer or another implementation gives null, and then no sign-in routes are added.
    auto client = std::dynamic_pointer_cast<OidcClient>(authenticator);
    if (!client) return;
    auto web = state.web;

    router
        .add(http::Method::get, "/auth/login",
             [client, web](http::Context& ctx) -> asio::awaitable<http::Reply> {
                 auto pkce = oidc::make_pkce();
                 auto state_token = oidc::random_token();
                 auto nonce = oidc::random_token();
                 // Without fresh random values a login cannot be tied to this browser, so it does
                 // not start.
                 if (!pkce || !state_token || !nonce) co_return http::respond(http::Status::internal_server_error);
                 PendingLogin login{*state_token, *nonce, pkce->verifier,
                                    local_path_or_root(http::query_param(ctx.request, "next").value_or("/"))};
                 auto response = redirect(http::Status::found, client->login_url(login, pkce->challenge));
                 // The path limits the cookie to the callback, and its lifetime equals the expiry
                 // inside the seal. A browser holds one such cookie: starting a second login
                 // replaces the first, whose callback then fails with a state mismatch.
                 response.insert(http::Field::set_cookie, set_cookie(login_cookie_name, client->seal(login),
                                                                     "/auth/callback", login_lifetime,
                                                                     web->secure_cookies));
                 co_return response;
             })
        .value();

    router
        .add(http::Method::get, "/auth/callback",
             [client, web](http::Context& ctx) -> asio::awaitable<http::Reply> {
                 auto cookie = http::cookie(ctx.request, login_cookie_name);
                 if (!cookie) co_return sign_in_failed("no login in progress");
                 // Opened before the query is looked at, so even a provider's error is only taken
                 // up for a login that began here.
                 auto login = client->unseal(*cookie);
                 if (!login) co_return sign_in_failed("login state tampered or expired");
                 if (auto error = http::query_param(ctx.request, "error")) co_return sign_in_failed("provider: " + *error);
                 auto code = http::query_param(ctx.request, "code");
                 auto given_state = http::query_param(ctx.request, "state");
                 if (!code || code->empty() || !given_state) co_return sign_in_failed("no code or state");
                 // Shows that this callback belongs to the login this browser started; otherwise a
                 // link could sign it in to somebody else's account. As in `unseal`, equal sizes
                 // come before the constant-time comparison.
                 if (given_state->size() != login->state.size() ||
                     CRYPTO_memcmp(given_state->data(), login->state.data(), login->state.size()) != 0)
                     co_return sign_in_failed("state mismatch");
                 auto id_token = co_await client->exchange(*code, login->verifier);
                 if (!id_token) co_return sign_in_failed(id_token.error());
                 // The nonce from the cookie must be the one in the token, so a token issued for
                 // another login is refused.
                 auto claims = co_await client->verify(*id_token, login->nonce);
                 if (!claims) co_return sign_in_failed("id token: " + claims.error().text());
                 logging::info("signed in", {{"sub", claims->sub}});
                 auto response = redirect(http::Status::found, login->next);
                 // `insert`, not `set`: the response carries two Set-Cookie headers, and `set`
                 // would replace the first.
                 response.insert(http::Field::set_cookie,
                                 set_cookie(session_cookie_name, client->session_cookie(*claims), "/", session_lifetime,
                                            web->secure_cookies));
                 // The login is finished, so its cookie is deleted, under the same path it was set
                 // with.
                 response.insert(http::Field::set_cookie, set_cookie(login_cookie_name, "", "/auth/callback",
                                                                     std::chrono::seconds(0), web->secure_cookies));
                 co_return response;
             })
        .value();

    router
        .add(http::Method::post, "/auth/logout",
             [web](http::Context& ctx) -> asio::awaitable<http::Reply> {
                 // A cross-site form cannot sign a user out.
                 if (auto origin = http::header(ctx.request, "Origin"); origin && *origin != web->public_origin)
                     co_return http::respond(http::Status::forbidden);
                 // Reached without an Origin header too, which lets clients other than browsers
                 // sign out. No session is looked up, so signing out twice gives the same answer.
                 auto response = http::respond(http::Status::ok, "signed out\n", "text/plain; charset=utf-8");
                 response.set(http::Field::cache_control, "no-store");
                 response.insert(http::Field::set_cookie, set_cookie(session_cookie_name, "", "/",
                                                                     std::chrono::seconds(0), web->secure_cookies));
                 co_return response;
             })
        .value();
}

}  // namespace bot
