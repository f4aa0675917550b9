#include "auth_url.hpp"

#include <gtest/gtest.h>

#include "text.hpp"

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ascii", "client-id", "client-id"},
        {"valid multibyte", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80" "b", "a" + r + "b"},
        {"truncated sequence", "a\xE2\x82", "a" + r},
        {"truncated then ascii", "\xE2\x82z", r + "z"},
        {"overlong", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"invalid lead", "\xFF\xFE", r + r},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(bouncer::utf8_lossy(c.in), c.out) << c.name;
}

TEST(UrlWithCredentials, FollowsTheUrlStandardAndKeepsPercentExact) {
    struct Case {
        const char* name;
        std::string url;
        std::string id;
        std::string secret;
        std::string expected;  // the URL, or the error text
        bool ok = true;
    };
    const Case cases[] = {
        {"normalised special URL", "HTTPS://SSO.Example.COM", "", "", "https://sso.example.com/"},
        {"credentials", "https://sso.example/realms/acme", "client", "s3cret", "https://client:s3cret@sso.example/realms/acme"},
        {"old credentials removed", "https://old:creds@sso.example/", "", "", "https://sso.example/"},
        {"old credentials replaced", "https://old:creds@sso.example/", "new", "pw", "https://new:pw@sso.example/"},
        {"secret without id", "https://sso.example/", "", "pw", "https://:pw@sso.example/"},
        {"userinfo set encoded", "https://sso.example/", "a@b:c/d", "e f;g=h", "https://a%40b%3Ac%2Fd:e%20f%3Bg%3Dh@sso.example/"},
        {"percent kept exact", "https://sso.example/", "100%", "%41%zz", "https://100%25:%2541%25zz@sso.example/"},
        {"replacement character", "https://sso.example/", "a\xEF\xBF\xBD", "", "https://a%EF%BF%BD@sso.example/"},
        {"non-special with host", "foo://h/p", "i", "s", "foo://i:s@h/p"},
        {"not a url", "sso.example/realms", "i", "s", "invalid oauth2 url: missing scheme", false},
        {"bad host", "https://exa mple/", "i", "s", "invalid oauth2 url: invalid host", false},
        {"file scheme", "file:///etc/passwd", "i", "s", "cannot set username", false},
        {"no host", "mailto:admin@sso.example", "i", "s", "cannot set username", false},
        {"file scheme without credentials", "file:///x", "", "", "cannot set username", false},
    };
    for (const auto& c : cases) {
        auto got = bouncer::url_with_credentials(c.url, c.id, c.secret);
        if (c.ok) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.expected) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name << ": " << *got;
            EXPECT_EQ(got.error(), c.expected) << c.name;
        }
    }
}

}  // namespace
