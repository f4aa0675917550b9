#include "url/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_data.hpp"

namespace {

using url::Errc;

struct Getter {
    const char* name;
    std::string_view (url::Url::*get)() const;
};

constexpr Getter getters[] = {
    {"href", &url::Url::href},         {"protocol", &url::Url::protocol}, {"username", &url::Url::username},
    {"password", &url::Url::password}, {"host", &url::Url::host},         {"hostname", &url::Url::hostname},
    {"port", &url::Url::port},         {"pathname", &url::Url::pathname}, {"search", &url::Url::search},
    {"hash", &url::Url::hash},
};

// Compares every getter the case names; returns the mismatches as text.
std::string mismatches(const url::Url& u, const nlohmann::json& expected) {
    std::string out;
    for (const auto& g : getters) {
        if (!expected.contains(g.name)) continue;
        std::string want = expected[g.name];
        std::string got((u.*g.get)());
        if (got != want) out += std::string(" ") + g.name + "=\"" + got + "\" (want \"" + want + "\")";
    }
    if (expected.contains("origin") && u.origin() != expected["origin"].get<std::string>())
        out += " origin=\"" + u.origin() + "\" (want \"" + expected["origin"].get<std::string>() + "\")";
    return out;
}

TEST(UrlTestData, EveryCaseParsesOrFailsAsTheStandardSays) {
    auto data = url::testing::load("urltestdata.json");
    int passed = 0;
    for (const auto& t : data) {
        if (t.is_string()) continue;
        const std::string input = t["input"];
        std::optional<url::Url> base;
        if (!t["base"].is_null()) {
            auto b = url::parse(t["base"].get<std::string>());
            ASSERT_TRUE(b) << "base of " << input << " does not parse: " << t["base"];
            base = *b;
        }
        auto u = url::parse(input, base ? &*base : nullptr);
        std::string problem;
        if (t.value("failure", false)) {
            if (u) problem = " parsed as " + u->str() + ", want failure";
        } else if (!u) {
            problem = std::string(" failed: ") + std::string(u.error().message());
        } else {
            problem = mismatches(*u, t);
            // What is written must read back as itself.
            auto again = url::parse(u->href());
            if (!again || again->href() != u->href()) problem += " does not reparse to the same href";
        }
        EXPECT_TRUE(problem.empty()) << "input " << nlohmann::json(input) << " base " << t["base"] << ":"
                                     << problem;
        if (problem.empty()) ++passed;
    }
    std::cout << "urltestdata.json: " << passed << " passed\n";
}

TEST(Parse, FailuresCarryAShortDescription) {
    struct Case {
        const char* name;
        const char* input;
        Errc code;
        const char* text;
    } cases[] = {
        {"relative without base", "/path", Errc::missing_scheme, "missing scheme"},
        {"empty input", "", Errc::missing_scheme, "missing scheme"},
        {"special without host", "https://", Errc::missing_host, "missing host"},
        {"credentials without host", "https://user@/x", Errc::missing_host, "missing host"},
        {"port without host", "sc://:80/", Errc::missing_host, "missing host"},
        {"forbidden code point", "https://exa mple.com/", Errc::invalid_host, "invalid host"},
        {"forbidden in opaque host", "sc://a<b/", Errc::invalid_host, "invalid host"},
        {"bad punycode", "https://xn--a/", Errc::invalid_domain, "invalid domain"},
        {"ipv4 out of range", "http://256.256.256.256/", Errc::invalid_ipv4, "invalid IPv4 address"},
        {"ipv4 too many parts", "http://1.2.3.4.5/", Errc::invalid_ipv4, "invalid IPv4 address"},
        {"unclosed ipv6", "http://[::1/", Errc::invalid_ipv6, "invalid IPv6 address"},
        {"ipv6 too many pieces", "http://[1:2:3:4:5:6:7:8:9]/", Errc::invalid_ipv6, "invalid IPv6 address"},
        {"letters in port", "http://h:8o/", Errc::invalid_port, "invalid port"},
        {"port above 65535", "http://h:65536/", Errc::port_out_of_range, "port out of range"},
        {"huge port", "http://h:99999999999999999999/", Errc::port_out_of_range, "port out of range"},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.input);
        ASSERT_FALSE(u) << c.name << " parsed as " << u->href();
        EXPECT_EQ(u.error().code, c.code) << c.name;
        EXPECT_EQ(u.error().message(), c.text) << c.name;
    }
}

TEST(Parse, IllFormedUtf8ReadsAsReplacementCharacters) {
    struct Case {
        const char* name;
        std::string input;
        const char* href;
    } cases[] = {
        {"lone continuation byte in path", "https://h/a\x80z", "https://h/a%EF%BF%BDz"},
        {"truncated sequence in query", "https://h/?\xE2\x82", "https://h/?%EF%BF%BD"},
        {"overlong encoding in fragment", "https://h/#\xC0\xAF", "https://h/#%EF%BF%BD%EF%BF%BD"},
        {"surrogate in opaque path", "mailto:\xED\xA0\x80x", "mailto:%EF%BF%BD%EF%BF%BD%EF%BF%BDx"},
        {"valid multibyte kept", "https://h/\xC3\xA9", "https://h/%C3%A9"},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.input);
        ASSERT_TRUE(u) << c.name;
        EXPECT_EQ(u->href(), c.href) << c.name;
    }
    // A host cannot hold U+FFFD, whether it came raw or percent-encoded.
    EXPECT_EQ(url::parse("https://a\xFF.com/").error().code, Errc::invalid_domain);
    EXPECT_EQ(url::parse("https://a%FF.com/").error().code, Errc::invalid_domain);
}

// The parser looks at text eight bytes at a time; a byte that matters must be seen wherever it
// falls in or across those blocks, and at the very end of the input.
TEST(Parse, ABytePlacedAtEveryOffsetIsSeen) {
    struct Case {
        const char* name;
        const char* before;  // then k filler letters 'a', then `after`
        const char* after;
        const char* href_before;  // the href: href_before, the k letters, href_after
        const char* href_after;   // nullptr: the parse fails
        const char* whole = nullptr;  // the href whatever k is
    } cases[] = {
        {"upper case in host", "https://", "X.com/", "https://", "x.com/"},
        {"forbidden in host", "https://", " b.com/", "", nullptr},
        {"credentials end", "https://u", "@h/", "https://u", "@h/"},
        {"port", "https://", ".com:8080/", "https://", ".com:8080/"},
        {"default port dropped", "https://", ".com:443", "https://", ".com/"},
        {"dot segment", "https://h/", "/../b", "", "", "https://h/b"},
        {"space in path", "https://h/", " x", "https://h/", "%20x"},
        {"space in query", "https://h/?", " x#y", "https://h/?", "%20x#y"},
        {"tab anywhere", "https://h/", "\tx", "https://h/", "x"},
        {"non-ASCII in path", "https://h/", "\xC3\xA9", "https://h/", "%C3%A9"},
        {"ends at the query", "https://h/", "?", "https://h/", "?"},
    };
    for (const auto& c : cases) {
        for (std::size_t k = 0; k <= 24; ++k) {
            const std::string filler(k, 'a');
            auto u = url::parse(c.before + filler + c.after);
            const std::string where = std::string(c.name) + " after " + std::to_string(k) + " letters";
            if (c.href_after == nullptr) {
                EXPECT_FALSE(u) << where << " parsed as " << u->href();
                continue;
            }
            ASSERT_TRUE(u) << where;
            EXPECT_EQ(u->href(), c.whole != nullptr ? c.whole : c.href_before + filler + c.href_after) << where;
        }
    }
}

TEST(Parse, RefusesInputBeyondTheLimit) {
    std::string big = "https://h/" + std::string(url::max_input_length, 'a');
    auto u = url::parse(big);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().code, Errc::too_long);
}

TEST(Parse, LongInputsJustBelowTheLimitsWork) {
    // Thousands of segments and dot segments, a long percent-encoded query: nothing quadratic
    // in the checks, nothing lost.
    std::string path;
    for (int i = 0; i < 20000; ++i) path += i % 3 == 2 ? "/.." : "/seg";
    auto u = url::parse("https://h" + path + "?" + std::string(100000, '"'));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->search().size(), 1 + 3 * 100000u);
    EXPECT_EQ(url::parse(u->href())->href(), u->href());
}

TEST(Accessors, DescribeTheParsedUrl) {
    auto u = url::parse("HTTPS://us%3Aer:p@ss@[0:0::1]:8443/a/./b/../c?q=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->href(), "https://us%3Aer:p%40ss@[::1]:8443/a/c?q=1#frag");
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_TRUE(u->is_special());
    EXPECT_TRUE(u->has_credentials());
    EXPECT_EQ(u->port_number(), 8443);
    EXPECT_EQ(u->origin(), "https://[::1]:8443");
    EXPECT_TRUE(u->has_query());
    EXPECT_TRUE(u->has_fragment());

    auto m = url::parse("mailto:someone@example.com");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->has_host());
    EXPECT_TRUE(m->has_opaque_path());
    EXPECT_EQ(m->origin(), "null");
    EXPECT_FALSE(m->port_number());

    // "?" and "#" with nothing after them are kept in href but read as empty.
    auto e = url::parse("sc://h?#");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->href(), "sc://h?#");
    EXPECT_EQ(e->search(), "");
    EXPECT_EQ(e->hash(), "");
    EXPECT_TRUE(e->has_query());
    EXPECT_TRUE(e->has_fragment());
}

// What the bouncer operator does with its OAuth2 endpoint: parse, put in the client
// credentials, write it out.
TEST(Credentials, ClientCredentialsGoIntoTheUrl) {
    struct Case {
        const char* name;
        const char* url;
        const char* user;
        const char* pass;
        const char* href;
    } cases[] = {
        {"plain", "https://Auth.Example.com", "client", "secret", "https://client:secret@auth.example.com/"},
        {"replaces existing", "https://old:creds@h/p", "new", "pw", "https://new:pw@h/p"},
        {"both empty removes them", "https://old:creds@h/p", "", "", "https://h/p"},
        {"password only", "https://h/", "", "s3", "https://:s3@h/"},
        {"user only", "https://h:8080/", "id", "", "https://id@h:8080/"},
        {"reserved characters encoded", "https://h/", "a@b:c/d", "p@ss:w/rd;=[]|\\^ ",
         "https://a%40b%3Ac%2Fd:p%40ss%3Aw%2Frd%3B%3D%5B%5D%7C%5C%5E%20@h/"},
        {"percent sign kept", "https://h/", "100%", "%41", "https://100%:%41@h/"},
        {"replacement character for invalid utf-8", "https://h/", "\xff", "\xc3", "https://%EF%BF%BD:%EF%BF%BD@h/"},
        {"non-special with host", "redis://cache:6379/0", "u", "p", "redis://u:p@cache:6379/0"},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.url);
        ASSERT_TRUE(u) << c.name;
        ASSERT_TRUE(u->set_username(c.user)) << c.name;
        ASSERT_TRUE(u->set_password(c.pass)) << c.name;
        EXPECT_EQ(u->href(), c.href) << c.name;
        // Offsets stay right after the edit.
        auto again = url::parse(u->href());
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->username(), u->username()) << c.name;
        EXPECT_EQ(again->password(), u->password()) << c.name;
        EXPECT_EQ(again->host(), u->host()) << c.name;
        EXPECT_EQ(again->pathname(), u->pathname()) << c.name;
        EXPECT_EQ(again->search(), u->search()) << c.name;
    }
}

TEST(Credentials, UrlsThatCannotHaveThemAreLeftAlone) {
    for (const char* input : {"file:///etc/passwd", "file://host/share", "mailto:a@b.c", "sc:/path", "sc:///path",
                              "data:text/plain,x"}) {
        auto u = url::parse(input);
        ASSERT_TRUE(u) << input;
        EXPECT_TRUE(u->cannot_have_credentials()) << input;
        std::string before(u->href());
        auto r = u->set_username("x");
        ASSERT_FALSE(r) << input;
        EXPECT_EQ(r.error().code, Errc::cannot_have_credentials);
        EXPECT_EQ(r.error().message(), "url cannot have credentials");
        EXPECT_FALSE(u->set_password("y")) << input;
        EXPECT_EQ(u->href(), before) << input;
    }
}

TEST(Setters, SearchAndHashKeepTheOtherComponents) {
    auto u = url::parse("https://u:p@h:81/p?old#frag");
    ASSERT_TRUE(u);
    u->set_search("a b#c");
    EXPECT_EQ(u->href(), "https://u:p@h:81/p?a%20b%23c#frag");
    u->set_hash("new frag");
    EXPECT_EQ(u->href(), "https://u:p@h:81/p?a%20b%23c#new%20frag");
    u->set_search("");
    EXPECT_EQ(u->href(), "https://u:p@h:81/p#new%20frag");
    EXPECT_EQ(u->hash(), "#new%20frag");
    u->set_hash("");
    EXPECT_EQ(u->href(), "https://u:p@h:81/p");
    ASSERT_TRUE(u->set_username("v"));
    EXPECT_EQ(u->href(), "https://v:p@h:81/p");
    EXPECT_EQ(u->pathname(), "/p");

    auto bad = u->set_href("not a url");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, Errc::missing_scheme);
    EXPECT_EQ(u->href(), "https://v:p@h:81/p");
}

}  // namespace
