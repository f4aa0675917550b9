#include "oidc/session.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "oidc/base64url.hpp"

namespace {

using namespace std::chrono_literals;
using oidc::ErrorKind;

const std::string kSecret = "0123456789abcdef0123456789abcdef";

const common::auth::UserClaims kUser{.sub = "user-1",
                                     .email = "ada@example.test",
                                     .plan = "pro",
                                     .stripe_customer_id = "cus_1",
                                     .display_name = "Ada \"<b>\"",
                                     .content_expires = false,
                                     .is_admin = true};

TEST(Session, RoundTrip) {
    auto codec = oidc::SessionCodec::create(kSecret);
    ASSERT_TRUE(codec);
    const auto now = std::chrono::system_clock::now();
    const auto expires = std::chrono::time_point_cast<std::chrono::seconds>(now + 1h);
    const auto cookie = codec->encode(kUser, expires);
    EXPECT_EQ(cookie.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos)
        << "not cookie-safe";
    auto session = codec->decode(cookie, now);
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->claims, kUser);
    EXPECT_EQ(session->expires, expires);
    auto minimal = codec->decode(codec->encode({.sub = "u"}, expires), now);
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->claims, common::auth::UserClaims{.sub = "u"});
}

TEST(Session, RefusesTamperedForeignAndExpiredCookies) {
    auto codec = *oidc::SessionCodec::create(kSecret);
    auto other = *oidc::SessionCodec::create(kSecret + "x");
    const auto now = std::chrono::system_clock::now();
    const auto cookie = codec.encode(kUser, now + 1h);
    const auto dot = cookie.find('.');

    // A payload rewritten by hand (admin flag flipped, expiry pushed) keeps the old MAC.
    auto forged_payload = [&] {
        nlohmann::json p = {{"v", 1},
                            {"p", "session"},
                            {"exp", 4102444800},
                            {"d", {{"sub", "someone-else"}, {"is_admin", true}}}};
        return oidc::base64url_encode(p.dump()) + cookie.substr(dot);
    }();
    auto flip = [&](std::size_t at) {
        std::string c = cookie;
        c[at] = c[at] == 'A' ? 'B' : 'A';
        return c;
    };

    struct Case {
        const char* name;
        std::string cookie;
        std::chrono::system_clock::time_point at;
    };
    const Case cases[] = {
        {"payload byte changed", flip(3), now},
        {"mac byte changed", flip(cookie.size() - 2), now},
        {"forged payload", forged_payload, now},
        {"mac cut short", cookie.substr(0, cookie.size() - 3), now},
        {"no mac", cookie.substr(0, dot), now},
        {"empty", "", now},
        {"signed with another secret", other.encode(kUser, now + 1h), now},
        {"expired", cookie, now + 1h + 1s},
        {"too long", std::string(5000, 'a') + "." + cookie.substr(dot + 1), now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = codec.decode(c.cookie, c.at);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::session);
    }
    EXPECT_EQ(codec.decode(cookie, now + 1h + 1s).error().text(), "session: expired");
}

// Payloads that carry a good MAC (made here the way the header documents it) but are not
// sessions of this format.
TEST(Session, SignedButUnusablePayloads) {
    auto codec = *oidc::SessionCodec::create(kSecret);
    auto sign = [](std::string_view payload) {
        const std::string body = oidc::base64url_encode(payload);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
             reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
        return body + "." + oidc::base64url_encode(std::span<const unsigned char>(mac, len));
    };
    ASSERT_TRUE(codec.decode(sign(R"({"v":1,"p":"session","exp":4102444800,"d":{"sub":"u"}})")))
        << "the test signs differently from the codec";
    const char* payloads[] = {
        R"({"v":2,"p":"session","exp":4102444800,"d":{"sub":"u"}})",
        R"({"p":"session","exp":4102444800,"d":{"sub":"u"}})",
        R"({"v":1,"exp":4102444800,"d":{"sub":"u"}})",
        R"({"v":1,"p":"login","exp":4102444800,"d":{"sub":"u"}})",
        R"({"v":1,"p":"session","exp":"4102444800","d":{"sub":"u"}})",
        R"({"v":1,"p":"session","exp":41024448009999,"d":{"sub":"u"}})",  // beyond the clock's range
        R"({"v":1,"p":"session","exp":-5,"d":{"sub":"u"}})",
        R"({"v":1,"p":"session","d":{"sub":"u"}})",
        R"({"v":1,"p":"session","exp":4102444800})",
        R"({"v":1,"p":"session","exp":4102444800,"d":{"sub":""}})",
        R"([1,2])",
        "not json",
    };
    for (const char* p : payloads) {
        SCOPED_TRACE(p);
        auto r = codec.decode(sign(p));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::session);
    }
}

// Sealed values of other purposes (a login's state between redirect and callback) round-trip and
// cannot pass for one another or for a session.
TEST(Session, SealedValuesKeepToTheirPurpose) {
    auto codec = *oidc::SessionCodec::create(kSecret);
    const auto now = std::chrono::system_clock::now();
    const nlohmann::json login = {
        {"state", "s"}, {"nonce", "n"}, {"verifier", "v"}, {"next", "/bots/1/logs"}};
    const auto sealed = codec.seal("login", login, now + 10min);
    auto opened = codec.unseal("login", sealed, now);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->first, login);
    EXPECT_EQ(codec.unseal("session", sealed, now).error().text(),
              "session: value was sealed for another purpose");
    EXPECT_FALSE(codec.decode(codec.seal("login", {{"sub", "u"}}, now + 10min), now))
        << "a login value passed as a session";
    EXPECT_FALSE(codec.unseal("login", sealed, now + 11min));
}

TEST(Session, ShortSecretIsRefused) {
    auto r = oidc::SessionCodec::create("short");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "config: session secret must be at least 32 bytes");
}

}  // namespace
