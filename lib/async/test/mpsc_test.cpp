/*
 * Tests the bounded channel with many senders and one receiver: order, waiting on a full channel,
 * closure from either side, cancellation and contention. send() waits for room, while try_send()
 * reports full or closed at once. recv() gives an empty optional once the senders are gone and the
 * queued items are drained. Moving one end into a short scope destroys it, which is how the tests
 * close the channel.
 */
#include "async/mpsc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <variant>

#include "test_support.hpp"

namespace {

using namespace async_test;
using async::mpsc::Error;

TEST(Mpsc, DeliversInOrderThenReportsClosed) {
    asio::io_context io;
    auto [tx, rx] = async::mpsc::channel<int>(4);
    // The lambda takes over the one sender, so the inner scope closes the channel while three
    // items are still queued; they have to arrive before the closure is reported.
    run(io, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(co_await tx.send(i));
        { auto gone = std::move(tx); }
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(co_await rx.recv(), std::optional<int>(i));
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }());
}

// try_send outcomes, e.g. for a stop signal with room for one pending message.
TEST(Mpsc, TrySendOutcomes) {
    auto [tx, rx] = async::mpsc::channel<std::monostate>(1);
    EXPECT_TRUE(tx.try_send({}));
    auto second = tx.try_send({});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), Error::full);
    EXPECT_EQ(async::mpsc::to_string(second.error()), "channel full");
    // Taking the message frees the single place, so a later try_send() succeeds again.
    EXPECT_TRUE(rx.try_recv());
    EXPECT_FALSE(rx.try_recv());
    EXPECT_TRUE(tx.try_send({}));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send({}).error(), Error::closed);
    EXPECT_EQ(async::mpsc::to_string(Error::closed), "channel closed");
    EXPECT_THROW(async::mpsc::channel<int>(0), std::invalid_argument);
}

// A full channel parks senders in arrival order; their items enter as room appears.
TEST(Mpsc, FullChannelMakesSendersWait) {
    asio::io_context io;
    auto [tx, rx] = async::mpsc::channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    std::vector<int> sent;
    for (int v : {3, 4})
        spawn(io, [&, v, sender = tx]() -> asio::awaitable<void> {
            EXPECT_TRUE(co_await sender.send(v));
            sent.push_back(v);
        });
    io.poll();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(tx.try_send(9).error(), Error::full) << "try_send overtook waiting senders";
    // Frees one place, enough for 3 but not for 4, so just the first sender resumes at the next
    // poll().
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
    io.poll();
    EXPECT_EQ(sent, std::vector<int>{3});
    // The drain runs without a poll(). Taking 2 makes room for 4, which has to enter the queue
    // right then, before its sender's coroutine runs again, or rest would end at 3.
    std::vector<int> rest;
    while (auto v = rx.try_recv()) rest.push_back(*v);
    io.poll();
    EXPECT_EQ(sent, (std::vector<int>{3, 4}));
    EXPECT_EQ(rest, (std::vector<int>{2, 3, 4}));
}

TEST(Mpsc, ReceiverGoneFailsWaitingAndLaterSends) {
    asio::io_context io;
    auto [tx, rx] = async::mpsc::channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    // Empty while the send is pending and filled with its result afterwards, which tells a waiting
    // send from a failed one.
    std::optional<std::expected<void, Error>> waiting;
    spawn(io, [&, sender = tx]() -> asio::awaitable<void> { waiting = co_await sender.send(2); });
    io.poll();
    EXPECT_FALSE(waiting);
    { auto gone = std::move(rx); }
    io.poll();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(*waiting, std::unexpected(Error::closed));
    run(io,
        [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await tx.send(3), std::unexpected(Error::closed)); }());
}

// A sender that gives up while waiting leaves no trace; the items before and after it arrive.
TEST(Mpsc, CancelledSendDropsOnlyItsItem) {
    asio::io_context io;
    auto [tx, rx] = async::mpsc::channel<int>(1);
    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await tx.send(1));
        // Item 1 fills the channel, so this send waits until its limit and 2 does not get in. Once
        // 1 is received, 3 is sent and comes out next.
        EXPECT_FALSE(co_await async::with_timeout(20ms, tx.send(2)));
        EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
        EXPECT_TRUE(co_await tx.send(3));
        EXPECT_EQ(co_await rx.recv(), std::optional<int>(3));
    }());
}

TEST(Mpsc, RecvManyTakesWhatIsThere) {
    asio::io_context io;
    auto [tx, rx] = async::mpsc::channel<int>(8);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.try_send(i));
    run(io, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        std::vector<int> batch;
        EXPECT_EQ(co_await rx.recv_many(batch, 3), 3u);
        // Two items are left, and they are returned without waiting for a third although the
        // sender is still alive. The batch is appended to, not replaced.
        EXPECT_EQ(co_await rx.recv_many(batch, 3), 2u);
        EXPECT_EQ(batch, (std::vector<int>{0, 1, 2, 3, 4}));
        { auto gone = std::move(tx); }
        // Zero marks the closure, as the call otherwise waits for at least one item.
        EXPECT_EQ(co_await rx.recv_many(batch, 3), 0u);
    }());
}

// Producers on several threads through a small channel: nothing lost, each producer's items in
// its order, and the receiver ends once every producer is gone.
TEST(Mpsc, ManyProducersUnderContention) {
    static constexpr int kProducers = 8;
    static constexpr int kItems = 2000;
    asio::io_context io;
    // 16 places against 8 * 2000 = 16000 items, so producers can run into a full channel and have
    // to wait.
    auto [tx, rx] = async::mpsc::channel<std::pair<int, int>>(16);
    // These three are touched by the receiving coroutine alone until run() returns, so they need
    // not be atomic.
    std::vector<int> next(kProducers, 0);
    int bad = 0;
    int total = 0;
    run(
        io,
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Each producer holds its own copy of the sender. The original is dropped after the
            // loop; if it stayed, the receive loop would not see the closure and would wait
            // forever.
            for (int p = 0; p < kProducers; ++p)
                spawn(ex, [p, sender = tx]() -> asio::awaitable<void> {
                    for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await sender.send({p, i}));
                });
            { auto gone = std::move(tx); }
            while (auto item = co_await rx.recv()) {
                // next[producer] is the item number expected from that producer, so a gap or a
                // swap shows here.
                if (item->second != next[item->first]++) ++bad;
                ++total;
            }
        }(),
        4);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(total, kProducers * kItems);
}

}  // namespace
