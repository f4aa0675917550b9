#include "sign_in.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node_process.hpp"
#include "support.hpp"
#include "url/url.hpp"

namespace {

using namespace bot_test;

const std::string client_id = "bot-client";
const std::string session_secret(48, 'k');

// The provider on its port and the service signed in through it.
struct SignIn {
    SignIn() : provider(source_path("bot/test/oidc_provider.mjs"), {client_id, "alice"}) {
        info = nlohmann::json::parse(provider.read_line());
        config = bot::OidcConfig{info["issuer"], client_id, "client-secret", "http://127.0.0.1:1/auth/callback"};
        auto made = run_on(make.ioc, bot::make_oidc_client(make.ioc.get_executor(), config, session_secret));
        if (!made) throw std::runtime_error(made.error());
        client = *made;
        service.emplace(client, [this](http::Router& router, const bot::AppState& state) {
            bot::add_sign_in_routes(router, state, client);
        });
    }

    std::string token(const std::string& kind) const { return info["tokens"][kind]; }

    NodeProcess provider;
    nlohmann::json info;
    bot::OidcConfig config;
    Running make;
    std::shared_ptr<bot::Authenticator> client;
    std::optional<Service> service;
};

// "name=value" of a Set-Cookie header with that name.
std::optional<std::string> set_cookie(const Response& response, const std::string& name) {
    for (const auto& field : response) {
        if (field.name() != beast::http::field::set_cookie) continue;
        std::string value(field.value());
        if (value.starts_with(name + "=")) return value;
    }
    return std::nullopt;
}

std::string cookie_pair(const std::string& set_cookie_value) { return set_cookie_value.substr(0, set_cookie_value.find(';')); }

// An absolute URL's path and query.
std::string target_of(const std::string& absolute) {
    auto u = url::parse(absolute).value();
    return std::string(u.pathname()) + std::string(u.search());
}

TEST(SignIn, BrowserFlowSetsASessionThatOpensThePage) {
    SignIn s;
    s.service->add_bot("b1", "alice", "Alice's bot");
    const auto port = s.service->port();

    const auto login = http_get(port, "/auth/login?next=%2Fbots%2Fb1%2Flogs");
    ASSERT_EQ(login.result_int(), 302);
    const std::string to_provider{login[beast::http::field::location]};
    ASSERT_TRUE(to_provider.starts_with(s.info["issuer"].get<std::string>() + "/authorize?")) << to_provider;
    for (const char* part : {"response_type=code", "code_challenge_method=S256", "state=", "nonce=", "client_id=bot-client"})
        EXPECT_NE(to_provider.find(part), std::string::npos) << part;
    const auto login_cookie = set_cookie(login, "bot_login");
    ASSERT_TRUE(login_cookie);
    EXPECT_NE(login_cookie->find("HttpOnly"), std::string::npos);
    EXPECT_NE(login_cookie->find("Path=/auth/callback"), std::string::npos);

    // The provider signs the user in at once and sends the browser back with a code.
    const auto provider_port = static_cast<unsigned short>(std::stoi(std::string(url::parse(to_provider)->port())));
    const auto back = http_get(provider_port, target_of(to_provider));
    ASSERT_EQ(back.result_int(), 302);
    const std::string callback = target_of(std::string(back[beast::http::field::location]));
    ASSERT_TRUE(callback.starts_with("/auth/callback?")) << callback;

    // Without the login cookie, or with a state of another login, the callback refuses.
    EXPECT_EQ(http_get(port, callback).result_int(), 400);
    EXPECT_EQ(http_get(port, "/auth/callback?code=x&state=other", {{"Cookie", cookie_pair(*login_cookie)}}).result_int(),
              400);

    const auto done = http_get(port, callback, {{"Cookie", cookie_pair(*login_cookie)}});
    ASSERT_EQ(done.result_int(), 302) << done.body();
    EXPECT_EQ(done[beast::http::field::location], "/bots/b1/logs");
    const auto session = set_cookie(done, "bot_session");
    ASSERT_TRUE(session);
    EXPECT_NE(session->find("HttpOnly"), std::string::npos);
    EXPECT_NE(session->find("SameSite=Lax"), std::string::npos);
    EXPECT_NE(session->find("Max-Age="), std::string::npos);
    EXPECT_EQ(session->find("Secure"), std::string::npos);  // the public URL is http here

    const auto page = http_get(port, "/bots/b1/logs", {{"Cookie", cookie_pair(*session)}});
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_NE(page.body().find("Alice&apos;s bot"), std::string::npos);
    // The same code again is of no use, and a tampered session counts as none.
    EXPECT_EQ(http_get(port, callback, {{"Cookie", cookie_pair(*login_cookie)}}).result_int(), 400);
    auto tampered = cookie_pair(*session);
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(http_get(port, "/bots/b1/logs", {{"Cookie", tampered}}).result_int(), 302);

    // Signing out clears the cookie.
    asio::io_context client;
    auto socket = connect(client, port);
    beast::http::request<beast::http::string_body> post(beast::http::verb::post, "/auth/logout", 11);
    post.set(beast::http::field::host, "127.0.0.1");
    post.set(beast::http::field::origin, s.service->origin);
    post.prepare_payload();
    beast::http::write(socket, post);
    beast::flat_buffer buffer;
    Response out;
    beast::http::read(socket, buffer, out);
    EXPECT_EQ(out.result_int(), 200);
    const auto cleared = set_cookie(out, "bot_session");
    ASSERT_TRUE(cleared);
    EXPECT_NE(cleared->find("Max-Age=0"), std::string::npos);
}

TEST(SignIn, NextIsOnlyALocalPath) {
    struct Case {
        const char* next;
        const char* path;
    };
    const Case cases[] = {
        {"/bots/b1/logs", "/bots/b1/logs"}, {"/bots/b1/logs?x=1", "/bots/b1/logs?x=1"},
        {"//evil.example/x", "/"},          {"/\\evil.example", "/"},
        {"https://evil.example/", "/"},     {"", "/"},
        {"bots", "/"},                      {"/a b", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(bot::local_path_or_root(c.next), c.path) << c.next;
}

TEST(SignIn, BearerTokensAreCheckedAgainstTheProvider) {
    SignIn s;
    s.service->add_bot("b1", "alice");
    struct Case {
        const char* kind;
        int status;
    };
    const Case cases[] = {
        {"rs256", 200},          {"es256", 200},        {"azp_only", 200},        {"aud_list", 200},
        {"wrong_audience", 401}, {"wrong_issuer", 401}, {"expired", 401},         {"no_sub", 401},
        {"wrong_signature", 401}, {"alg_none", 401},
    };
    for (const auto& c : cases) {
        const auto page = http_get(s.service->port(), "/bots/b1/logs", {{"Authorization", "Bearer " + s.token(c.kind)}});
        EXPECT_EQ(page.result_int(), c.status) << c.kind;
    }
    // A key the service has not seen yet: the keys are fetched again.
    s.provider.write_line("rotate");
    const auto rotated = nlohmann::json::parse(s.provider.read_line())["token"].get<std::string>();
    EXPECT_EQ(http_get(s.service->port(), "/bots/b1/logs", {{"Authorization", "Bearer " + rotated}}).result_int(), 200);
    // Checked once, a token is still judged on every request.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(http_get(s.service->port(), "/bots/b1/logs", {{"Authorization", "Bearer " + s.token("expired")}})
                      .result_int(),
                  401);
    // A bearer-signed stream needs no Origin.
    auto headers = upgrade_headers();
    headers.emplace_back("Authorization", "Bearer " + s.token("es256"));
    EXPECT_EQ(http_get(s.service->port(), "/bots/b1/logs/ws", headers).result_int(), 101);
}

// A token accepted once is not accepted for good: when the provider withdraws the key that
// signed it, the service refuses it from the next key set on.
TEST(SignIn, ABearerTokenWhoseKeyWasWithdrawnIsRefused) {
    SignIn s;
    s.service->add_bot("b1", "alice");
    const auto bearer = [&](const std::string& token) {
        return http_get(s.service->port(), "/bots/b1/logs", {{"Authorization", "Bearer " + token}}).result_int();
    };
    EXPECT_EQ(bearer(s.token("rs256")), 200);
    EXPECT_EQ(bearer(s.token("rs256")), 200);
    s.provider.write_line("withdraw");
    // The service learns of the change with the next key set it fetches: for a kid it has not seen.
    const auto fresh = nlohmann::json::parse(s.provider.read_line())["token"].get<std::string>();
    EXPECT_EQ(bearer(fresh), 200);
    EXPECT_EQ(bearer(s.token("rs256")), 401);
    EXPECT_EQ(bearer(s.token("aud_list")), 401);
    EXPECT_EQ(bearer(s.token("es256")), 200);
}

}  // namespace
