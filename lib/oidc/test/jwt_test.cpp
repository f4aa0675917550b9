#include <gtest/gtest.h>

#include <functional>

#include "oidc/base64url.hpp"
#include "oidc/jws.hpp"
#include "oidc/testing/keys.hpp"
#include "oidc/token.hpp"

namespace {

using oidc::ErrorKind;
using oidc::testing::SigningKey;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kIssuer = "https://id.example.test/realms/irc";
const std::string kClient = "bot-service";

// Key generation is the slow part: once per binary.
struct Keys {
    SigningKey rsa = SigningKey::rsa("rsa-1");
    SigningKey ec = SigningKey::ec("ec-1");
    SigningKey other_rsa = SigningKey::rsa("rsa-1");  // same kid, different key
    SigningKey other_ec = SigningKey::ec("ec-1");
    oidc::Jwks jwks = *oidc::parse_jwks(oidc::testing::jwks({&rsa, &ec}).dump());
};
const Keys& keys() {
    static Keys k;
    return k;
}

oidc::VerifyOptions options(std::optional<std::string> nonce = std::nullopt) {
    oidc::VerifyOptions o;
    o.issuer = kIssuer;
    o.client_id = kClient;
    o.nonce = std::move(nonce);
    return o;
}

TEST(Jwks, ParsesRsaAndEcAndSkipsWhatItCannotUse) {
    const auto& k = keys();
    json doc = oidc::testing::jwks({&k.rsa, &k.ec});
    doc["keys"].push_back({{"kty", "oct"}, {"k", "c2VjcmV0"}});  // symmetric
    doc["keys"].push_back(
        {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg"}});  // unsupported
    json enc = k.rsa.public_jwk();
    enc["use"] = "enc";
    enc["kid"] = "enc-key";
    doc["keys"].push_back(enc);
    json short_rsa = SigningKey::rsa("small", 1024).public_jwk();
    doc["keys"].push_back(short_rsa);
    json off_curve = k.ec.public_jwk();
    off_curve["kid"] = "off-curve";
    off_curve["y"] = oidc::base64url_encode(std::string(32, '\x01'));
    doc["keys"].push_back(off_curve);
    doc["keys"].push_back("not an object");

    auto parsed = oidc::parse_jwks(doc.dump());
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_EQ(parsed->keys.size(), 2u);
    EXPECT_EQ(parsed->keys[0].type, oidc::KeyType::rsa);
    EXPECT_EQ(parsed->keys[1].type, oidc::KeyType::ec_p256);
    EXPECT_EQ(parsed->keys[1].kid, "ec-1");

    EXPECT_EQ(oidc::parse_jwk(short_rsa).error().kind, ErrorKind::bad_key);
    EXPECT_EQ(oidc::parse_jwk(off_curve).error().kind, ErrorKind::bad_key);
    for (const char* bad : {"", "[]", "{}", R"({"keys":{}})", "{\"keys\":["}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(oidc::parse_jwks(bad).error().kind, ErrorKind::malformed);
    }
}

// Tokens a provider (or an attacker) may present, and what becomes of each.
TEST(VerifyJwt, AcceptsGoodTokensAndRefusesTheRest) {
    const auto& k = keys();
    const auto now = std::chrono::system_clock::now();
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const json good = oidc::testing::valid_claims(kIssuer, kClient, now);
    auto with = [&](std::function<void(json&)> change) {
        json c = good;
        change(c);
        return c;
    };
    auto flip_payload = [&](const std::string& token) {
        // Same header and signature, another payload.
        auto first = token.find('.');
        auto second = token.find('.', first + 1);
        json c = with([](json& x) { x["sub"] = "admin"; });
        return token.substr(0, first + 1) + oidc::base64url_encode(c.dump()) + token.substr(second);
    };

    auto shorten_signature = [](const std::string& token) {
        auto last = token.rfind('.');
        auto sig = *oidc::base64url_decode(token.substr(last + 1));
        sig.pop_back();
        return token.substr(0, last + 1) + oidc::base64url_encode(sig);
    };

    struct Case {
        const char* name;
        std::string token;
        std::optional<ErrorKind> error;  // nullopt: accepted
        std::optional<std::string> nonce = std::nullopt;
    };
    const Case cases[] = {
        {"RS256 good", k.rsa.sign(good), std::nullopt},
        {"ES256 good", k.ec.sign(good), std::nullopt},
        {"without kid", k.ec.sign(good, {{"kid", nullptr}}), std::nullopt},
        {"audience array", k.rsa.sign(with([](json& c) {
             c["aud"] = {"other", kClient};
         })),
         std::nullopt},
        {"azp instead of aud", k.rsa.sign(with([](json& c) {
             c["aud"] = "api";
             c["azp"] = kClient;
         })),
         std::nullopt},
        {"expired within leeway", k.rsa.sign(with([&](json& c) { c["exp"] = t - 30; })), std::nullopt},
        {"nonce expected and present", k.rsa.sign(with([](json& c) { c["nonce"] = "n-1"; })), std::nullopt,
         "n-1"},

        {"wrong RSA key", k.other_rsa.sign(good), ErrorKind::bad_signature},
        {"wrong EC key", k.other_ec.sign(good), ErrorKind::bad_signature},
        {"tampered payload", flip_payload(k.rsa.sign(good)), ErrorKind::bad_signature},
        {"tampered ES256 payload", flip_payload(k.ec.sign(good)), ErrorKind::bad_signature},
        {"ES256 signature one byte short", shorten_signature(k.ec.sign(good)), ErrorKind::bad_signature},
        {"alg none", oidc::testing::unsigned_token(good), ErrorKind::unsupported_algorithm},
        {"alg none with kid and signature", k.rsa.sign(good, {{"alg", "none"}}),
         ErrorKind::unsupported_algorithm},
        {"alg HS256", k.rsa.sign(good, {{"alg", "HS256"}}), ErrorKind::unsupported_algorithm},
        {"RSA key claimed as ES256", k.rsa.sign(good, {{"alg", "ES256"}}), ErrorKind::unknown_key},
        {"unknown kid", k.rsa.sign(good, {{"kid", "rotated-away"}}), ErrorKind::unknown_key},
        {"crit header", k.rsa.sign(good, {{"crit", {"exp"}}}), ErrorKind::malformed},
        {"wrong issuer", k.rsa.sign(with([](json& c) { c["iss"] = "https://evil.test"; })),
         ErrorKind::invalid_claims},
        {"issuer with trailing slash", k.rsa.sign(with([](json& c) { c["iss"] = kIssuer + "/"; })),
         ErrorKind::invalid_claims},
        {"wrong audience", k.rsa.sign(with([](json& c) { c["aud"] = "another-client"; })),
         ErrorKind::invalid_claims},
        {"audience array without us", k.rsa.sign(with([](json& c) {
             c["aud"] = {"a", "b"};
         })),
         ErrorKind::invalid_claims},
        {"no audience", k.rsa.sign(with([](json& c) { c.erase("aud"); })), ErrorKind::invalid_claims},
        {"azp names another client", k.rsa.sign(with([](json& c) { c["azp"] = "other"; })),
         ErrorKind::invalid_claims},
        {"expired", k.rsa.sign(with([&](json& c) { c["exp"] = t - 3600; })), ErrorKind::expired},
        {"exp missing", k.rsa.sign(with([](json& c) { c.erase("exp"); })), ErrorKind::invalid_claims},
        {"exp a string", k.rsa.sign(with([&](json& c) { c["exp"] = std::to_string(t + 60); })),
         ErrorKind::invalid_claims},
        {"not yet valid", k.rsa.sign(with([&](json& c) { c["nbf"] = t + 3600; })), ErrorKind::invalid_claims},
        {"issued in the future", k.rsa.sign(with([&](json& c) { c["iat"] = t + 3600; })),
         ErrorKind::invalid_claims},
        {"nonce missing", k.rsa.sign(good), ErrorKind::invalid_claims, "n-1"},
        {"nonce differs", k.rsa.sign(with([](json& c) { c["nonce"] = "n-2"; })), ErrorKind::invalid_claims,
         "n-1"},
        {"sub missing", k.rsa.sign(with([](json& c) { c.erase("sub"); })), ErrorKind::invalid_claims},
        {"sub empty", k.rsa.sign(with([](json& c) { c["sub"] = ""; })), ErrorKind::invalid_claims},
        {"two parts", "abc.def", ErrorKind::malformed},
        {"four parts", k.rsa.sign(good) + ".x", ErrorKind::malformed},
        {"payload not JSON", "eyJhbGciOiJSUzI1NiJ9.bm90IGpzb24.c2ln", ErrorKind::malformed},
        {"huge", std::string(20000, 'a'), ErrorKind::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = oidc::verify_jwt(c.token, k.jwks, options(c.nonce));
        if (!c.error) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ((*r)["sub"], "user-1");
        } else {
            ASSERT_FALSE(r) << "accepted";
            EXPECT_EQ(r.error().kind, *c.error) << r.error().text();
        }
    }
}

TEST(VerifyJwt, OnlyAllowedAlgorithms) {
    const auto& k = keys();
    auto o = options();
    o.algorithms = {"RS256"};
    const json good = oidc::testing::valid_claims(kIssuer, kClient);
    EXPECT_TRUE(oidc::verify_jwt(k.rsa.sign(good), k.jwks, o));
    EXPECT_EQ(oidc::verify_jwt(k.ec.sign(good), k.jwks, o).error().kind, ErrorKind::unsupported_algorithm);
    o.algorithms = {"none", "RS256"};
    EXPECT_EQ(oidc::verify_jwt(oidc::testing::unsigned_token(good), k.jwks, o).error().kind,
              ErrorKind::unsupported_algorithm)
        << "none must stay refused even when listed";
}

TEST(UserClaims, ReadsTheNamedClaimsAndIgnoresWrongTypes) {
    struct Case {
        const char* name;
        json claims;
        common::auth::UserClaims expected;
    };
    const Case cases[] = {
        {"all",
         {{"sub", "u"},
          {"email", "u@x.test"},
          {"plan", "pro"},
          {"stripe_customer_id", "cus_1"},
          {"display_name", "Ada"},
          {"name", "Ada L."},
          {"content_expires", true},
          {"is_admin", false}},
         {.sub = "u",
          .email = "u@x.test",
          .plan = "pro",
          .stripe_customer_id = "cus_1",
          .display_name = "Ada",
          .content_expires = true,
          .is_admin = false}},
        {"only sub", {{"sub", "u"}}, {.sub = "u"}},
        {"standard name as display name",
         {{"sub", "u"}, {"name", "Ada L."}},
         {.sub = "u", .display_name = "Ada L."}},
        {"wrong types",
         {{"sub", "u"}, {"email", true}, {"is_admin", "yes"}, {"content_expires", 1}, {"plan", 3}},
         {.sub = "u"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = oidc::user_claims(c.claims);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.expected);
    }
    EXPECT_EQ(oidc::user_claims(json{{"email", "x"}}).error().kind, ErrorKind::invalid_claims);
}

}  // namespace
