/*
 * Tests the route table alone: patterns are added, then targets are matched and the resulting
 * status, pattern and parameters compared, without running a handler. A target that matches
 * nothing still yields a status, which separates malformed (400), unknown (404) and wrong method
 * (405). The second test covers patterns that must be refused when they are added.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace {

// Gives the routes a non-empty handler, which add() requires; the tests only check whether match()
// returns one.
http::Handler noop() {
    return [](http::Context&) -> boost::asio::awaitable<http::Reply> { co_return http::respond(http::Status::ok); };
}

TEST(Router, MatchesPatternsAndDecodesParameters) {
    http::Router router;
    ASSERT_TRUE(router.add(http::Method::get, "/", noop()));
    ASSERT_TRUE(router.add(http::Method::get, "/bots/{id}/logs", noop()));
    ASSERT_TRUE(router.add(http::Method::get, "/bots/{id}/logs/ws", noop()));
    // Added after "/bots/{id}/logs", which also fits "/bots/new/logs", so the "literal wins" case
    // shows that the order of adding does not decide.
    ASSERT_TRUE(router.add(http::Method::get, "/bots/new/logs", noop()));
    ASSERT_TRUE(router.add(http::Method::post, "/bots/{id}/logs", noop()));
    ASSERT_TRUE(router.add(http::Method::get, "/jobs/{n:int}", noop()));

    struct Case {
        const char* name;
        http::Method method;
        const char* target;
        http::Status status;
        const char* pattern;
        const char* id;  // expected {id}, or null
    };
    // The path is split at '/' before escapes are decoded, so "a%2Fb" stays one segment and yields
    // "a/b". Literals are compared after decoding: %6F is 'o', so "/b%6Fts" equals "/bots". A
    // value that does not fit {n:int}, by form or by size, makes the route not match (404). A
    // broken escape is a 400 even where no route has that shape, as with "/bots/ab%2".
    const Case cases[] = {
        {"root", http::Method::get, "/", http::Status::ok, "/", nullptr},
        {"plain id", http::Method::get, "/bots/b1/logs", http::Status::ok, "/bots/{id}/logs", "b1"},
        {"query ignored", http::Method::get, "/bots/b1/logs?x=1&y", http::Status::ok, "/bots/{id}/logs", "b1"},
        {"decoded space", http::Method::get, "/bots/a%20b/logs", http::Status::ok, "/bots/{id}/logs", "a b"},
        {"encoded slash stays in segment", http::Method::get, "/bots/a%2Fb/logs", http::Status::ok, "/bots/{id}/logs",
         "a/b"},
        {"utf-8 bytes", http::Method::get, "/bots/%C3%A9/logs", http::Status::ok, "/bots/{id}/logs", "\xC3\xA9"},
        {"plus is no space", http::Method::get, "/bots/a+b/logs", http::Status::ok, "/bots/{id}/logs", "a+b"},
        {"literal wins", http::Method::get, "/bots/new/logs", http::Status::ok, "/bots/new/logs", nullptr},
        {"encoded literal", http::Method::get, "/b%6Fts/new/logs", http::Status::ok, "/bots/new/logs", nullptr},
        {"longer route", http::Method::get, "/bots/x/logs/ws", http::Status::ok, "/bots/{id}/logs/ws", "x"},
        {"absolute form", http::Method::get, "http://example.test/bots/z/logs", http::Status::ok, "/bots/{id}/logs", "z"},
        {"int param", http::Method::get, "/jobs/-42", http::Status::ok, "/jobs/{n:int}", nullptr},
        {"empty segment", http::Method::get, "/bots//logs", http::Status::not_found, "", nullptr},
        {"trailing slash", http::Method::get, "/bots/x/logs/", http::Status::not_found, "", nullptr},
        {"extra segment", http::Method::get, "/bots/x/logs/ws/more", http::Status::not_found, "", nullptr},
        {"unknown", http::Method::get, "/nothing", http::Status::not_found, "", nullptr},
        {"not an int", http::Method::get, "/jobs/12a", http::Status::not_found, "", nullptr},
        {"int overflow", http::Method::get, "/jobs/99999999999999999999", http::Status::not_found, "", nullptr},
        {"bad escape", http::Method::get, "/bots/%zz/logs", http::Status::bad_request, "", nullptr},
        {"truncated escape", http::Method::get, "/bots/ab%2", http::Status::bad_request, "", nullptr},
        {"encoded nul", http::Method::get, "/bots/a%00/logs", http::Status::bad_request, "", nullptr},
        {"no leading slash", http::Method::get, "bots/x/logs", http::Status::bad_request, "", nullptr},
        {"asterisk form", http::Method::options, "*", http::Status::bad_request, "", nullptr},
        {"other method", http::Method::delete_, "/bots/x/logs", http::Status::method_not_allowed, "", nullptr},
    };
    for (const auto& c : cases) {
        const auto match = router.match(c.method, c.target);
        EXPECT_EQ(match.status, c.status) << c.name;
        // Without a match there must be no handler, so a caller cannot run one by mistake; the
        // pattern and parameters are not compared.
        if (c.status != http::Status::ok) {
            EXPECT_EQ(match.handler, nullptr) << c.name;
            continue;
        }
        EXPECT_NE(match.handler, nullptr) << c.name;
        EXPECT_EQ(match.pattern, c.pattern) << c.name;
        if (c.id) {
            EXPECT_EQ(match.params.get("id"), c.id) << c.name;
        }
    }
    EXPECT_EQ(router.match(http::Method::get, "/jobs/-42").params.integer("n"), -42);
    // A 405 also lists the methods that do exist for the path, as the text of an Allow header.
    EXPECT_EQ(router.match(http::Method::delete_, "/bots/x/logs").allow, "GET, POST");
    EXPECT_EQ(router.match(http::Method::get, "/bots/b/logs").params.get("missing"), std::nullopt);
}

TEST(Router, RejectsMalformedPatternsAndDuplicates) {
    // The faults are a missing leading slash, an empty segment, an unclosed brace, text beside a
    // parameter, an empty or invalid name, a repeated name, an unknown type, and query or escape
    // characters in a pattern.
    const char* patterns[] = {"",          "bots",        "/bots//logs", "/bots/{id",  "/bots/x{id}",
                              "/bots/{}",  "/bots/{a-b}", "/a/{x}/{x}",  "/n/{n:float}", "/q?x=1",
                              "/p%20q",    "/a/{id}x"};
    for (const char* pattern : patterns) {
        // A new router for each pattern, so a refusal cannot come from a route added earlier.
        http::Router router;
        const auto result = router.add(http::Method::get, pattern, noop());
        ASSERT_FALSE(result) << pattern;
        EXPECT_EQ(result.error().kind, http::ServerErrorKind::bad_route) << pattern;
        EXPECT_NE(result.error().text().find(pattern), std::string::npos) << result.error().text();
    }
    http::Router router;
    ASSERT_TRUE(router.add(http::Method::get, "/a/{id}", noop()));
    // Only the pair of method and pattern must be unique: PUT beside GET is accepted, a second GET
    // is not.
    EXPECT_TRUE(router.add(http::Method::put, "/a/{id}", noop()));
    const auto twice = router.add(http::Method::get, "/a/{id}", noop());
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().text().find("twice"), std::string::npos);
    // An empty handler is refused when it is added, not when the first request arrives.
    EXPECT_FALSE(router.add(http::Method::get, "/b", http::Handler{}));
}

}  // namespace
