#include "oidc/flow.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using oidc::ErrorKind;
using json = nlohmann::json;

const std::string kIssuer = "https://id.example.test/realms/irc";

json discovery() {
    return {{"issuer", kIssuer},
            {"authorization_endpoint", kIssuer + "/protocol/openid-connect/auth"},
            {"token_endpoint", kIssuer + "/protocol/openid-connect/token"},
            {"jwks_uri", kIssuer + "/protocol/openid-connect/certs"},
            {"token_endpoint_auth_methods_supported", {"private_key_jwt", "client_secret_post"}}};
}

common::auth::OidcConfig config() {
    return {.issuer_url = kIssuer,
            .client_id = "bot service",
            .client_secret = "s3cr:t/+&=",
            .redirect_url = "https://bots.example.test/auth/callback?x=1"};
}

TEST(Discovery, UrlDropsTrailingSlash) {
    EXPECT_EQ(oidc::discovery_url("https://id.test"), "https://id.test/.well-known/openid-configuration");
    EXPECT_EQ(oidc::discovery_url("https://id.test/realms/a/"),
              "https://id.test/realms/a/.well-known/openid-configuration");
}

TEST(Discovery, ParsesTheEndpointsAndChecksTheIssuer) {
    auto m = oidc::parse_discovery(discovery().dump(), kIssuer);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->token_endpoint, kIssuer + "/protocol/openid-connect/token");
    EXPECT_EQ(m->jwks_uri, kIssuer + "/protocol/openid-connect/certs");
    EXPECT_EQ(oidc::choose_client_auth(*m), oidc::ClientAuth::secret_post);

    struct Case {
        const char* name;
        std::string document;
        std::string expected_issuer = kIssuer;
    };
    auto without = [](const char* member) {
        json d = discovery();
        d.erase(member);
        return d.dump();
    };
    const Case cases[] = {
        {"another issuer", discovery().dump(), "https://id.example.test/realms/other"},
        {"issuer differs by a slash", discovery().dump(), kIssuer + "/"},
        {"no issuer", without("issuer")},
        {"no authorization endpoint", without("authorization_endpoint")},
        {"no token endpoint", without("token_endpoint")},
        {"no jwks_uri", without("jwks_uri")},
        {"jwks_uri not a string",
         [] {
             json d = discovery();
             d["jwks_uri"] = 5;
             return d.dump();
         }()},
        {"not JSON", "<html>"},
        {"an array", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = oidc::parse_discovery(c.document, c.expected_issuer);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::discovery);
    }
}

TEST(ClientAuth, BasicUnlessOnlyPostIsOffered) {
    struct Case {
        std::vector<std::string> methods;
        oidc::ClientAuth expected;
    };
    const Case cases[] = {
        {{}, oidc::ClientAuth::secret_basic},
        {{"client_secret_basic", "client_secret_post"}, oidc::ClientAuth::secret_basic},
        {{"client_secret_post"}, oidc::ClientAuth::secret_post},
        {{"private_key_jwt"}, oidc::ClientAuth::secret_basic},
    };
    for (const auto& c : cases) {
        oidc::ProviderMetadata m;
        m.token_endpoint_auth_methods = c.methods;
        EXPECT_EQ(oidc::choose_client_auth(m), c.expected) << c.methods.size();
    }
}

TEST(FormEncode, FollowsTheUrlStandard) {
    EXPECT_EQ(oidc::form_encode("aZ09*-._"), "aZ09*-._");
    EXPECT_EQ(oidc::form_encode("a b+c&d=e/f?g#h~%"), "a+b%2Bc%26d%3De%2Ff%3Fg%23h%7E%25");
    EXPECT_EQ(oidc::form_encode("\xc3\xa9\n"), "%C3%A9%0A");
    EXPECT_EQ(oidc::form_encode({{"a", "1 2"}, {"b&", ""}}), "a=1+2&b%26=");
}

TEST(AuthorizationUrl, CarriesEveryParameterEncoded) {
    auto m = *oidc::parse_discovery(discovery().dump(), kIssuer);
    const oidc::AuthorizationParams params{.state = "st-1", .nonce = "n-1", .code_challenge = "ch_1"};
    EXPECT_EQ(oidc::authorization_url(m, config(), params),
              kIssuer +
                  "/protocol/openid-connect/auth?response_type=code&client_id=bot+service"
                  "&redirect_uri=https%3A%2F%2Fbots.example.test%2Fauth%2Fcallback%3Fx%3D1"
                  "&scope=openid+email+profile&state=st-1&nonce=n-1&code_challenge=ch_1"
                  "&code_challenge_method=S256");
    m.authorization_endpoint = "https://id.test/auth?tenant=a#frag";
    EXPECT_TRUE(oidc::authorization_url(m, config(), params)
                    .starts_with("https://id.test/auth?tenant=a&response_type=code&"));
}

TEST(TokenRequest, BasicAndPostClientAuthentication) {
    auto m = *oidc::parse_discovery(discovery().dump(), kIssuer);
    auto basic = oidc::token_request(m, config(), "c/1", "v-1", oidc::ClientAuth::secret_basic);
    EXPECT_EQ(basic.url, m.token_endpoint);
    EXPECT_EQ(basic.body,
              "grant_type=authorization_code&code=c%2F1"
              "&redirect_uri=https%3A%2F%2Fbots.example.test%2Fauth%2Fcallback%3Fx%3D1&code_verifier=v-1");
    // base64("bot+service:s3cr%3At%2F%2B%26%3D")
    const std::pair<std::string, std::string> auth{"Authorization",
                                                   "Basic Ym90K3NlcnZpY2U6czNjciUzQXQlMkYlMkIlMjYlM0Q="};
    EXPECT_NE(std::find(basic.headers.begin(), basic.headers.end(), auth), basic.headers.end());
    const std::pair<std::string, std::string> form{"Content-Type", "application/x-www-form-urlencoded"};
    EXPECT_NE(std::find(basic.headers.begin(), basic.headers.end(), form), basic.headers.end());

    auto post = oidc::token_request(m, config(), "c/1", "v-1", oidc::ClientAuth::secret_post);
    EXPECT_TRUE(post.body.ends_with("&client_id=bot+service&client_secret=s3cr%3At%2F%2B%26%3D"));
    for (const auto& [name, value] : post.headers) EXPECT_NE(name, "Authorization");
}

TEST(TokenResponse, IdTokenOrTheProvidersError) {
    auto ok = oidc::parse_token_response(
        200, R"({"access_token":"at","token_type":"Bearer","expires_in":300,"id_token":"a.b.c"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id_token, "a.b.c");
    EXPECT_EQ(ok->access_token, "at");
    EXPECT_EQ(ok->expires_in, 300);

    struct Case {
        const char* name;
        unsigned status;
        const char* body;
        const char* text;
    };
    const Case cases[] = {
        {"provider error", 400, R"({"error":"invalid_grant","error_description":"Code not valid"})",
         "provider error: token endpoint answered 400: invalid_grant (Code not valid)"},
        {"bare failure", 502, "<html>", "provider error: token endpoint answered 502"},
        {"no id_token", 200, R"({"access_token":"at"})", "provider error: token response has no id_token"},
        {"not JSON", 200, "nope", "provider error: token response is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = oidc::parse_token_response(c.status, c.body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

}  // namespace
