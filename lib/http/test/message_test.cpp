/*
 * Checks the message types as plain values, with no socket or server: parameter lookup as text and
 * as integers, then the headers of built responses and the single hand-over of an upgrade
 * callback.
 */
#include "http/message.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Message, ParamsGiveTextAndIntegers) {
    http::Params params;
    params.add("id", "a/b");
    params.add("n", "-17");
    // This is 2^63, one above the largest signed 64-bit value, so a conversion that wrapped would
    // return a number instead of nullopt.
    params.add("big", "9223372036854775808");
    EXPECT_EQ(params.get("id"), "a/b");
    EXPECT_EQ(params.get("none"), std::nullopt);
    EXPECT_EQ(params.integer("n"), -17);
    EXPECT_EQ(params.integer("id"), std::nullopt);
    EXPECT_EQ(params.integer("big"), std::nullopt);  // out of range is no integer
    EXPECT_EQ(params.all().size(), 3u);
}

TEST(Message, RespondBuildsBareAndBodiedResponses) {
    const auto bare = http::respond(http::Status::not_found);
    EXPECT_EQ(bare.result(), http::Status::not_found);
    EXPECT_TRUE(bare.body().empty());
    EXPECT_EQ(bare[http::Field::content_length], "0");
    const auto page = http::respond(http::Status::ok, "<p>hi</p>", "text/html; charset=utf-8");
    EXPECT_EQ(page[http::Field::content_type], "text/html; charset=utf-8");
    // The length counts bytes: 3 for the opening tag, 2 for the text and 4 for the closing tag.
    EXPECT_EQ(page[http::Field::content_length], "9");

    http::Reply plain = http::respond(http::Status::ok);
    EXPECT_FALSE(plain.is_upgrade());
    auto upgrade = http::Reply::upgrade([](http::WebSocket&) -> boost::asio::awaitable<void> { co_return; });
    EXPECT_TRUE(upgrade.is_upgrade());
    // Taking the callback empties the reply, so is_upgrade() must be checked both before and
    // after.
    EXPECT_TRUE(static_cast<bool>(upgrade.take_upgrade()));
    EXPECT_FALSE(upgrade.is_upgrade());
}

}  // namespace
