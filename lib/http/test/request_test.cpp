/*
 * Tests the helpers that pick apart a request's headers, cookies, query and listen address, and
 * the one that writes Set-Cookie. Requests are built in memory, so nothing here touches the
 * network. Lookups report a missing item as nullopt, while parsers and formatters return a result
 * whose error kind is checked.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>

#include "http/server.hpp"

namespace {

// Uses insert rather than set, so a repeated name stays as separate fields; the two Cookie headers
// below depend on that. The number 11 means HTTP/1.1.
http::ServerRequest with_headers(std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
                                 std::string_view target = "/") {
    http::ServerRequest request(http::Method::get, target, 11);
    for (const auto& [name, value] : headers) request.insert(name, value);
    return request;
}

TEST(Request, ReadsHeadersCookiesAndBearerTokens) {
    const auto request = with_headers({{"Cookie", "a=1; session=\"abc.def\"; empty="},
                                       {"Cookie", "later=2;session=second"},
                                       {"Authorization", "bEaReR  tok.en "},
                                       {"X-Thing", "  padded\t"}});
    EXPECT_EQ(http::header(request, "x-thing"), "padded");
    EXPECT_EQ(http::header(request, "missing"), std::nullopt);
    EXPECT_EQ(http::cookie(request, "a"), "1");
    EXPECT_EQ(http::cookie(request, "session"), "abc.def");  // the first one wins, quotes dropped
    // A cookie that is present but empty gives an empty string, which differs from the nullopt of
    // a missing one.
    EXPECT_EQ(http::cookie(request, "empty"), "");
    EXPECT_EQ(http::cookie(request, "later"), "2");
    // Names must match in full: "sess" is only a prefix of "session".
    EXPECT_EQ(http::cookie(request, "sess"), std::nullopt);
    // The scheme is matched without regard to case, and blanks around the token are dropped.
    EXPECT_EQ(http::bearer_token(request), "tok.en");

    // In order: another scheme, no token, a token of blanks only, and no space between scheme and
    // token.
    for (const char* value : {"Basic abc", "Bearer", "Bearer   ", "Bearerabc"})
        EXPECT_EQ(http::bearer_token(with_headers({{"Authorization", value}})), std::nullopt) << value;
}

TEST(Request, DecodesAndEncodesQueryText) {
    // A name without '=' gets an empty value, the empty piece between "&&" is skipped, and "=v"
    // keeps its empty name. Repeated names stay in order, and '+' means a space here, unlike in a
    // path.
    const auto pairs = http::parse_query("next=%2Fbots%2Fa%20b%2Flogs&flag&&q=a+b&q=second&=v");
    ASSERT_TRUE(pairs);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"next", "/bots/a b/logs"}, {"flag", ""}, {"q", "a b"}, {"q", "second"}, {"", "v"}};
    EXPECT_EQ(*pairs, expected);

    // Covers an escape cut off after zero or one digit, and non-hex digits in a value and in a
    // name.
    for (const char* bad : {"a=%", "a=%4", "a=%g0", "%zz=1"}) {
        const auto result = http::parse_query(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().kind, http::ServerErrorKind::bad_input);
    }

    // The fragment is not part of the query: "n=1#frag" must give "1".
    const auto request = with_headers({}, "/auth/login?next=%2Fbots%2Fx&n=1#frag");
    EXPECT_EQ(http::query_param(request, "next"), "/bots/x");
    EXPECT_EQ(http::query_param(request, "n"), "1");
    EXPECT_EQ(http::query_param(request, "other"), std::nullopt);
    // query_param has no way to report an error, so a query that does not decode reads as a
    // missing parameter.
    EXPECT_EQ(http::query_param(with_headers({}, "/x?next=%zz"), "next"), std::nullopt);

    // Encoding goes byte by byte: é is two bytes in UTF-8 and becomes %C3%A9, while '~' is
    // unreserved and stays.
    EXPECT_EQ(http::percent_encode("/bots/a b?&=é~"), "%2Fbots%2Fa%20b%3F%26%3D%C3%A9~");
    EXPECT_EQ(http::percent_decode(http::percent_encode("any\x01 text/é")), "any\x01 text/é");
    EXPECT_EQ(http::target_path("/a/b?c=d"), "/a/b");
    EXPECT_EQ(http::target_query("/a/b"), "");
}

TEST(Request, FormatsSetCookieAndRejectsUnsafeParts) {
    // One hour is written as 3600 seconds. Path, HttpOnly and SameSite=Lax are not set here, so
    // they come from the defaults.
    http::SetCookie session{.name = "session", .value = "v.1-_", .max_age = std::chrono::hours(1), .secure = true};
    EXPECT_EQ(http::format_set_cookie(session).value(), "session=v.1-_; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax");
    // A Max-Age of 0 tells the browser to delete the cookie, and an empty same_site leaves that
    // attribute out.
    http::SetCookie gone{.name = "session", .value = "", .max_age = std::chrono::seconds(0), .same_site = ""};
    EXPECT_EQ(http::format_set_cookie(gone).value(), "session=; Path=/; Max-Age=0; HttpOnly");

    struct Case {
        const char* name;
        http::SetCookie cookie;
    };
    // A ';' or a line break in any part would start a new attribute or header, so the formatter
    // refuses such input instead of escaping it. The last case is a rule between fields:
    // SameSite=None is accepted only together with Secure.
    const Case cases[] = {
        {"empty name", {.name = "", .value = "x"}},
        {"name with =", {.name = "a=b", .value = "x"}},
        {"value with ;", {.name = "a", .value = "x; Domain=evil"}},
        {"value with space", {.name = "a", .value = "x y"}},
        {"value with newline", {.name = "a", .value = "x\r\nSet-Cookie: b=1"}},
        {"path with ;", {.name = "a", .value = "x", .path = "/; Secure"}},
        {"unknown samesite", {.name = "a", .value = "x", .same_site = "Loose"}},
        {"samesite none needs secure", {.name = "a", .value = "x", .same_site = "None"}},
    };
    for (const auto& c : cases) {
        const auto result = http::format_set_cookie(c.cookie);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, http::ServerErrorKind::bad_input) << c.name;
    }
}

TEST(Request, ParsesListenAddresses) {
    struct Case {
        const char* text;
        const char* address;  // null: an error
        unsigned short port;
    };
    // Port 0 is valid and asks the system for a free port, while 65536 is one past the largest.
    // IPv6 needs its brackets, since "::1:80" does not show where the address ends. The name
    // "localhost" is accepted, but "example.com" is an error.
    const Case cases[] = {{"127.0.0.1:8080", "127.0.0.1", 8080}, {"0.0.0.0:0", "0.0.0.0", 0},
                          {"[::1]:8083", "::1", 8083},          {"localhost:9", "127.0.0.1", 9},
                          {"127.0.0.1", nullptr, 0},            {"127.0.0.1:65536", nullptr, 0},
                          {"127.0.0.1:x", nullptr, 0},          {"127.0.0.1:", nullptr, 0},
                          {"::1:80", nullptr, 0},               {"[::1:80", nullptr, 0},
                          {"example.com:80", nullptr, 0},       {"", nullptr, 0}};
    for (const auto& c : cases) {
        const auto endpoint = http::parse_endpoint(c.text);
        if (!c.address) {
            // Must be an ASSERT, because error() on the next line is meaningful only for a failed
            // result.
            ASSERT_FALSE(endpoint) << c.text;
            EXPECT_EQ(endpoint.error().kind, http::ServerErrorKind::bad_address) << c.text;
            continue;
        }
        ASSERT_TRUE(endpoint) << c.text << ": " << endpoint.error().text();
        EXPECT_EQ(endpoint->address().to_string(), c.address) << c.text;
        EXPECT_EQ(endpoint->port(), c.port) << c.text;
    }
}

}  // namespace
