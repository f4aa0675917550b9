/*
 * Tests with_timeout(), which runs an operation against a limit and gives its value or a timeout
 * error. The helpers make operations of a known length, and the limits lie far above or far below
 * it, so that a slow machine does not change the result.
 */
#include "async/deadline.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "async/mpsc.hpp"
#include "test_support.hpp"

namespace {

using namespace async_test;

asio::awaitable<int> value_after(std::chrono::steady_clock::duration d, int v) {
    co_await sleep(d);
    co_return v;
}

asio::awaitable<int> throws_after(std::chrono::steady_clock::duration d) {
    co_await sleep(d);
    throw std::runtime_error("broken");
}

TEST(WithTimeout, ValueInTimeTimeoutOtherwise) {
    struct Case {
        const char* name;
        std::chrono::milliseconds op_takes;
        std::chrono::milliseconds limit;
        bool in_time;
    };
    // In the last case a 10 s operation gets a 20 ms limit, so the expected text is "timed out
    // after 20 ms".
    const Case cases[] = {
        {"immediate", 0ms, 10s, true},
        {"short", 5ms, 10s, true},
        {"too slow", 10s, 20ms, false},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(io, async::with_timeout(c.limit, value_after(c.op_takes, 42)));
        ASSERT_EQ(r.has_value(), c.in_time);
        if (c.in_time)
            EXPECT_EQ(*r, 42);
        else
            EXPECT_EQ(r.error().text(), "timed out after " + std::to_string(c.limit.count()) + " ms");
    }
}

TEST(WithTimeout, VoidOperations) {
    asio::io_context io;
    // With no value to carry, the result tells just whether the operation ended in time.
    EXPECT_TRUE(run(io, async::with_timeout(10s, sleep(1ms))));
    EXPECT_FALSE(run(io, async::with_timeout(10ms, sleep(10s))));
}

TEST(WithTimeout, ExceptionOfTheOperationPropagates) {
    asio::io_context io;
    // An exception thrown within the limit reaches the caller as it is, not folded into the
    // timeout error.
    EXPECT_THROW(run(io, async::with_timeout(10s, throws_after(1ms))), std::runtime_error);
}

// The deadline cancels a wait on a channel; the channel is untouched by it.
TEST(WithTimeout, CancelsAChannelWait) {
    asio::io_context io;
    auto [tx, rx] = async::mpsc::channel<int>(1);
    run(
        io,
        [&]() -> asio::awaitable<void> {
            auto timed = co_await async::with_timeout(20ms, rx.recv());
            EXPECT_FALSE(timed);
            // Sent after the first wait timed out. The next recv() has to return this 7, which it
            // could not if the cancelled wait had taken it.
            EXPECT_TRUE(tx.try_send(7));
            auto got = co_await async::with_timeout(kGenerous, rx.recv());
            CO_ASSERT(got.has_value());
            EXPECT_EQ(*got, std::optional<int>(7));
        }(),
        4);
}

}  // namespace
