/*
 * Checks `http::websocket_refusal` against one complete handshake, which must give no refusal, and
 * against a table of requests that break it. Requests are built in memory and no socket is opened.
 * A refusal is itself a response, so the table's loop looks at its status, its body and, for a
 * wrong version, its headers.
 */
#include "http/websocket.hpp"

#include <gtest/gtest.h>

namespace {

http::ServerRequest with_headers(std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
    http::ServerRequest request(http::Method::get, "/", 11);
    for (const auto& [name, value] : headers) request.insert(name, value);
    return request;
}

TEST(WebSocket, RefusalFollowsTheHandshakeRules) {
    // The key's 24 base64 characters, two of them padding, stand for 16 bytes, the length RFC 6455
    // asks for. The 8 characters of the short key below stand for only 5.
    const std::pair<std::string_view, std::string_view> connection{"Connection", "keep-alive, Upgrade"},
        upgrade{"Upgrade", "websocket"}, key{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        version{"Sec-WebSocket-Version", "13"};
    EXPECT_EQ(http::websocket_refusal(with_headers({connection, upgrade, key, version})), std::nullopt);

    struct Case {
        const char* name;
        http::ServerRequest request;
        http::Status status;
    };
    // `with_headers` makes a GET over HTTP/1.1, so the method and the version are changed
    // afterwards on full sets of headers.
    auto post = with_headers({connection, upgrade, key, version});
    post.method(http::Method::post);
    auto old = with_headers({connection, upgrade, key, version});
    old.version(10);
    const Case cases[] = {
        {"plain get", with_headers({}), http::Status::bad_request},
        {"post", post, http::Status::bad_request},
        {"http/1.0", old, http::Status::bad_request},
        {"no connection upgrade", with_headers({{"Connection", "keep-alive"}, upgrade, key, version}), http::Status::bad_request},
        {"no upgrade header", with_headers({connection, key, version}), http::Status::bad_request},
        {"other protocol", with_headers({connection, {"Upgrade", "h2c"}, key, version}), http::Status::bad_request},
        {"no key", with_headers({connection, upgrade, version}), http::Status::bad_request},
        {"short key", with_headers({connection, upgrade, {"Sec-WebSocket-Key", "c2hvcnQ="}, version}), http::Status::bad_request},
        {"no version", with_headers({connection, upgrade, key}), http::Status::bad_request},
        {"version 8", with_headers({connection, upgrade, key, {"Sec-WebSocket-Version", "8"}}), http::Status::upgrade_required},
    };
    for (const auto& c : cases) {
        const auto refusal = http::websocket_refusal(c.request);
        // An assertion, since the lines below dereference the optional.
        ASSERT_TRUE(refusal) << c.name;
        EXPECT_EQ(refusal->result(), c.status) << c.name;
        EXPECT_TRUE(refusal->body().empty()) << c.name;
        // A 426 answer has to name the version the server does speak.
        if (c.status == http::Status::upgrade_required) {
            EXPECT_EQ((*refusal)[http::Field::sec_websocket_version], "13") << c.name;
        }
    }
}

}  // namespace
