/*
 * Runs the OIDC client against a small provider served over HTTP on loopback, from discovery
 * through login to bearer checks. ClientTest owns one io_context with one thread, on which the
 * client's coroutines and the provider's handlers run, while the test body blocks on futures in
 * its own thread. Grants, published keys and the JWKS hit count are guarded by Provider::mutex,
 * and a test must let go of it before it waits for a request that the provider answers.
 */
#include "oidc/client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <thread>

#include "http/request.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "oidc/http_fetcher.hpp"
#include "oidc/pkce.hpp"
#include "oidc/testing/keys.hpp"

namespace {

using oidc::ErrorKind;
using oidc::testing::SigningKey;
using json = nlohmann::json;
namespace asio = boost::asio;

const std::string kClient = "bot-service";
// A colon separates id and secret in Basic credentials and an ampersand separates form fields, so
// this secret gets through only if it is encoded first.
const std::string kSecret = "client:secret&1";
const std::string kRedirect = "http://127.0.0.1/auth/callback";

std::optional<std::string> form_value(const std::vector<std::pair<std::string, std::string>>& form,
                                      std::string_view name) {
    for (const auto& [n, v] : form)
        if (n == name) return v;
    return std::nullopt;
}

// A small OpenID provider on loopback: discovery, a JWKS that the test can rotate, and a token
// endpoint that checks the code, the PKCE verifier, the redirect URI and the client's Basic
// credentials before it signs an ID token.
class Provider {
  public:
    explicit Provider(asio::any_io_executor ex) {
        http::Router router;
        router
            .add(http::Method::get, "/.well-known/openid-configuration",
                 [this](http::Context&) -> asio::awaitable<http::Reply> {
                     // issuer is read at request time through this; when the route is added it is
                     // still empty, because the port is not known yet.
                     json doc = {{"issuer", issuer},
                                 {"authorization_endpoint", issuer + "/authorize"},
                                 {"token_endpoint", issuer + "/token"},
                                 {"jwks_uri", issuer + "/jwks"},
                                 {"token_endpoint_auth_methods_supported", {"client_secret_basic"}}};
                     co_return http::respond(http::Status::ok, doc.dump(), "application/json");
                 })
            .value();
        router
            .add(http::Method::get, "/jwks",
                 [this](http::Context&) -> asio::awaitable<http::Reply> {
                     std::lock_guard lock(mutex);
                     ++jwks_hits;
                     co_return http::respond(http::Status::ok, oidc::testing::jwks(published).dump(),
                                             "application/json");
                 })
            .value();
        router
            .add(http::Method::post, "/token",
                 [this](http::Context& ctx) -> asio::awaitable<http::Reply> { co_return token(ctx); })
            .value();
        // Port 0 lets the system pick a free port, so issuer can be built only after the bind and
        // must be set before run starts answering.
        server.emplace(http::Server::bind(ex, "127.0.0.1:0", std::move(router)).value());
        issuer = "http://127.0.0.1:" + std::to_string(server->local_endpoint().port());
        running = asio::co_spawn(ex, server->run(), asio::use_future);
    }
    // Handlers use this object: it goes only once the server has shut down.
    ~Provider() {
        // run ends on the io thread, so that thread must still be working while this waits.
        server->stop();
        running.wait();
    }

    // What the provider's login page would do: remember the request and hand out a code.
    std::string authorize(const std::string& challenge, const std::string& nonce,
                          json extra_claims = json::object()) {
        std::lock_guard lock(mutex);
        // The number counts the grants still open, so a redeemed code's name is used again: once
        // code-0 is spent and nothing else is open, the next one is code-0 too.
        const std::string code = "code-" + std::to_string(grants.size());
        grants[code] = Grant{challenge, nonce, std::move(extra_claims)};
        return code;
    }

    http::ServerResponse token(http::Context& ctx) {
        std::lock_guard lock(mutex);
        auto fail = [](const char* error) {
            return http::respond(http::Status::bad_request, json{{"error", error}}.dump(),
                                 "application/json");
        };
        auto form = http::parse_query(ctx.request.body());
        if (!form) return fail("invalid_request");
        // Standard padded base64 of the form-encoded id and secret (RFC 6749 2.3.1).
        const std::string pair = oidc::form_encode(kClient) + ":" + oidc::form_encode(kSecret);
        // Each 3 input bytes, rounded up, give 4 characters, and EVP_EncodeBlock adds a NUL: 10
        // bytes need 4 * 4 + 1 = 17. The returned length leaves the NUL out, so the resize drops
        // it.
        std::string b64(4 * ((pair.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                      reinterpret_cast<const unsigned char*>(pair.data()),
                                      static_cast<int>(pair.size()));
        b64.resize(static_cast<std::size_t>(n));
        const std::string basic = "Basic " + b64;
        if (http::header(ctx.request, "Authorization") != basic) return fail("invalid_client");
        if (form_value(*form, "grant_type") != "authorization_code") return fail("unsupported_grant_type");
        if (form_value(*form, "redirect_uri") != kRedirect) return fail("invalid_grant");
        auto code = form_value(*form, "code");
        auto grant = code ? grants.find(*code) : grants.end();
        if (grant == grants.end()) return fail("invalid_grant");
        auto verifier = form_value(*form, "code_verifier");
        // Copied because the erase invalidates the iterator. The erase comes before the verifier
        // check, so a wrong verifier uses up the code as well.
        const Grant g = grant->second;
        grants.erase(grant);  // a code works once
        if (!verifier || oidc::pkce_challenge(*verifier) != g.challenge) return fail("invalid_grant");
        json claims = oidc::testing::valid_claims(issuer, kClient);
        claims["nonce"] = g.nonce;
        // Extra claims go in last and so replace standard ones of the same name, the nonce
        // included.
        for (auto it = g.extra.begin(); it != g.extra.end(); ++it) claims[it.key()] = *it;
        json answer = {{"access_token", "opaque"},
                       {"token_type", "Bearer"},
                       {"expires_in", 300},
                       {"id_token", signer->sign(claims)}};
        return http::respond(http::Status::ok, answer.dump(), "application/json");
    }

    struct Grant {
        std::string challenge;
        std::string nonce;
        json extra;
    };

    std::string issuer;
    SigningKey first = SigningKey::rsa("k1");
    SigningKey second = SigningKey::ec("k2");
    // Guards published, jwks_hits and grants, which the io thread and the test thread both use.
    std::mutex mutex;
    // The keys that /jwks hands out. second exists from the start but is left out until a test
    // adds it.
    std::vector<const SigningKey*> published{&first};
    const SigningKey* signer = &first;
    int jwks_hits = 0;
    std::map<std::string, Grant> grants;
    std::optional<http::Server> server;
    std::future<void> running;
};

class ClientTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so work already holds io open when the thread enters
    // run; otherwise run could return at once for want of work.
    ClientTest() : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~ClientTest() override {
        // The provider goes first, since its destructor waits for a coroutine that needs the io
        // thread. Only then may the io_context be stopped and the thread joined.
        provider.reset();
        work.reset();
        io.stop();
        thread.join();
    }

    template <typename T>
    T sync(asio::awaitable<T> op) {
        // Must be called from the test's thread: on the io thread, get would block the one thread
        // that can finish the operation.
        return asio::co_spawn(io, std::move(op), asio::use_future).get();
    }

    common::auth::OidcConfig config() const {
        return {.issuer_url = provider->issuer,
                .client_id = kClient,
                .client_secret = kSecret,
                .redirect_url = kRedirect};
    }

    std::shared_ptr<oidc::Client> discover(oidc::ClientOptions options = {}) {
        auto c = sync(oidc::Client::discover(
            config(), oidc::http_fetcher(http::Client::create(io.get_executor()).value()), options));
        // A gtest ASSERT cannot be used in a function that returns a value, so a failure gives
        // null and the caller asserts on the pointer.
        EXPECT_TRUE(c) << c.error().text();
        return c ? *c : nullptr;
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    // Built in place because its handlers hold this, so the object must not move.
    std::optional<Provider> provider{std::in_place, io.get_executor()};
};

std::string query_value(const std::string& url, const std::string& name) {
    auto q = http::parse_query(http::target_query(url)).value();
    return form_value(q, name).value_or("");
}

TEST_F(ClientTest, LoginByAuthorizationCodeWithPkce) {
    auto client = discover();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->provider().token_endpoint, provider->issuer + "/token");

    auto login = client->begin_login();
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->url.starts_with(provider->issuer + "/authorize?response_type=code&"));
    EXPECT_EQ(query_value(login->url, "state"), login->state);
    EXPECT_EQ(query_value(login->url, "redirect_uri"), kRedirect);
    EXPECT_EQ(query_value(login->url, "code_challenge_method"), "S256");
    const auto challenge = query_value(login->url, "code_challenge");
    EXPECT_EQ(challenge, oidc::pkce_challenge(login->code_verifier));

    // The test plays the browser: it takes the challenge and the nonce from the login URL, as a
    // provider would see them.
    const auto code =
        provider->authorize(challenge, query_value(login->url, "nonce"),
                            {{"email", "ada@example.test"}, {"plan", "pro"}, {"is_admin", false}});
    auto user = sync(client->complete_login(code, login->code_verifier, login->nonce));
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ(user->sub, "user-1");
    EXPECT_EQ(user->email, "ada@example.test");
    EXPECT_EQ(user->plan, "pro");
    EXPECT_EQ(user->is_admin, false);

    // The same code again, a wrong verifier, and a nonce from another login all fail.
    auto again = sync(client->complete_login(code, login->code_verifier, login->nonce));
    ASSERT_FALSE(again);
    // The first redemption erased the grant, so the provider answers 400 and the client passes the
    // reason on.
    EXPECT_EQ(again.error().text(), "provider error: token endpoint answered 400: invalid_grant");
    const auto code2 = provider->authorize(challenge, login->nonce);
    // The challenge still belongs to the first verifier, so the provider refuses this one.
    EXPECT_EQ(sync(client->complete_login(code2, "another-verifier-0000000000000000000000000", login->nonce))
                  .error()
                  .kind,
              ErrorKind::provider);
    const auto code3 = provider->authorize(challenge, login->nonce);
    // Here the provider accepts the verifier and signs a token with the login's nonce; it is the
    // client that finds the mismatch.
    EXPECT_EQ(sync(client->complete_login(code3, login->code_verifier, "other-nonce")).error().kind,
              ErrorKind::invalid_claims);
}

// A key that appears at the provider after start-up is found by one refetch; many requests
// with that kid at once share that one fetch.
TEST_F(ClientTest, UnknownKidRefetchesTheKeysOnce) {
    oidc::ClientOptions options;
    // An interval of zero lets a refetch follow discovery at once.
    options.jwks_refetch_interval = std::chrono::seconds(0);
    auto client = discover(options);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->jwks_fetches(), 1u);
    {
        // The lock ends with this block. The /jwks handler needs it too, so holding it while
        // waiting for verify_bearer would hang.
        std::lock_guard lock(provider->mutex);
        provider->published = {&provider->first, &provider->second};
    }
    const auto token = provider->second.sign(oidc::testing::valid_claims(provider->issuer, kClient));
    std::vector<std::future<std::expected<common::auth::UserClaims, oidc::Error>>> results;
    // All 20 are started before any result is awaited, so they can overlap while the keys are
    // being fetched.
    for (int i = 0; i < 20; ++i)
        results.push_back(asio::co_spawn(io, client->verify_bearer(token), asio::use_future));
    for (auto& r : results) {
        auto user = r.get();
        ASSERT_TRUE(user) << user.error().text();
        EXPECT_EQ(user->sub, "user-1");
    }
    // One fetch at discovery and one shared by the 20 requests.
    EXPECT_EQ(client->jwks_fetches(), 2u);
    std::lock_guard lock(provider->mutex);
    EXPECT_EQ(provider->jwks_hits, 2);
}

TEST_F(ClientTest, RefetchIsRateLimited) {
    auto client = discover();  // default interval: a refetch right after discovery is not allowed
    ASSERT_TRUE(client);
    {
        std::lock_guard lock(provider->mutex);
        provider->published = {&provider->first, &provider->second};
    }
    auto r = sync(
        client->verify_bearer(provider->second.sign(oidc::testing::valid_claims(provider->issuer, kClient))));
    ASSERT_FALSE(r);
    // The key is published by now, but the client may not ask for it yet, so the kid stays
    // unknown.
    EXPECT_EQ(r.error().kind, ErrorKind::unknown_key);
    EXPECT_EQ(client->jwks_fetches(), 1u);
}

TEST_F(ClientTest, BearerTokensThatFail) {
    auto client = discover();
    ASSERT_TRUE(client);
    const auto good = oidc::testing::valid_claims(provider->issuer, kClient);
    // Varies one claim of an otherwise valid set, so a failure can be put down to that claim.
    auto changed = [&](const char* key, json value) {
        json c = good;
        c[key] = std::move(value);
        return c;
    };
    // Sharing the kid gets the token past the key lookup, so the failure comes from the signature
    // itself.
    const auto stranger = SigningKey::rsa("k1");  // the provider's kid, not its key
    struct Case {
        const char* name;
        std::string token;
        ErrorKind kind;
    };
    // An exp of 1000 lies in 1970, long past, and "Bearer" has no dots and so cannot be split into
    // three parts.
    const Case cases[] = {
        {"alg none", oidc::testing::unsigned_token(good), ErrorKind::unsupported_algorithm},
        {"wrong key", stranger.sign(good), ErrorKind::bad_signature},
        {"wrong audience", provider->first.sign(changed("aud", "someone-else")), ErrorKind::invalid_claims},
        {"expired", provider->first.sign(changed("exp", 1000)), ErrorKind::expired},
        {"not a token", "Bearer", ErrorKind::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = sync(client->verify_bearer(c.token));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    }
}

TEST_F(ClientTest, DiscoveryFailures) {
    auto fetcher = oidc::http_fetcher(http::Client::create(io.get_executor()).value());
    auto with_issuer = [&](std::string issuer) {
        auto c = config();
        c.issuer_url = std::move(issuer);
        return sync(oidc::Client::discover(c, fetcher));
    };
    // Same discovery URL (the slash is dropped for it), but not the issuer the provider names.
    auto slash = with_issuer(provider->issuer + "/");
    ASSERT_FALSE(slash);
    EXPECT_EQ(slash.error().kind, ErrorKind::discovery);
    auto missing = with_issuer(provider->issuer + "/realms/none");
    ASSERT_FALSE(missing);
    // No route matches that path, so the server's 404 reaches the error text.
    EXPECT_EQ(missing.error().text(), "discovery: discovery document answered 404");
    // A port held by a socket that does not listen: connections are refused, and no other
    // test can take the port meanwhile.
    asio::ip::tcp::socket holder(io);
    holder.open(asio::ip::tcp::v4());
    // The system picks the port here too; local_endpoint reads it back for the issuer URL.
    holder.bind({asio::ip::address_v4::loopback(), 0});
    auto unreachable = with_issuer("http://127.0.0.1:" + std::to_string(holder.local_endpoint().port()));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind, ErrorKind::transport);
}

}  // namespace
