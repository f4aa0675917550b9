/*
 * Tests the broadcast channel: fan-out, lag reports, closure, cancellation and use across threads.
 * The single-threaded tests step an io_context with poll() or call try_recv(), so that each state
 * can be checked between steps; the contended ones run on four threads and count outcomes in
 * atomics that are checked after run() returns. A receive yields an entry held by shared pointer,
 * or a RecvError that says lagged or closed; try_recv() can also come back empty when nothing is
 * new. The channel closes when its last sender is destroyed, which the tests bring about by moving
 * senders into short scopes.
 */
#include "async/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "async/mpsc.hpp"
#include "test_support.hpp"

namespace {

using namespace async_test;
namespace broadcast = async::broadcast;
using Kind = broadcast::RecvError::Kind;

// seq counts up from 0 within one source, so a receiver can check the order per source without
// expecting any order between sources.
struct Entry {
    int source = 0;
    int seq = 0;
};

std::vector<int> drain_now(broadcast::Receiver<int>& rx) {
    std::vector<int> got;
    // Three layers are unwrapped: the optional is empty when nothing is new, the expected holds an
    // error on lag or closure, and the last star reads through the shared pointer. An error ends
    // the loop and is not passed on to the caller.
    while (auto r = rx.try_recv()) {
        if (!*r) break;
        got.push_back(***r);
    }
    return got;
}

TEST(Broadcast, EachReceiverGetsWhatWasSentAfterItSubscribed) {
    auto tx = broadcast::make_sender<std::string>(8);
    // send() returns the number of subscribed receivers, so the results go 0, 1, 2 as they join.
    // This first entry reaches nobody: early later finds three entries, starting with "a".
    EXPECT_EQ(tx.send("nobody listens"), 0u);
    auto early = tx.subscribe();
    EXPECT_EQ(tx.send("a"), 1u);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send("b"), 2u);
    tx.send("c");

    std::vector<std::shared_ptr<const std::string>> from_early, from_late;
    while (auto r = early.try_recv()) from_early.push_back(r->value());
    while (auto r = late.try_recv()) from_late.push_back(r->value());
    ASSERT_EQ(from_early.size(), 3u);
    ASSERT_EQ(from_late.size(), 2u);
    EXPECT_EQ(*from_early[0], "a");
    EXPECT_EQ(*from_early[2], "c");
    EXPECT_EQ(*from_late[0], "b");
    // Both elements are "b", the second entry for early and the first for late, so equal addresses
    // show that they share one object.
    EXPECT_EQ(from_early[1].get(), from_late[0].get()) << "fan-out copied the entry";
    EXPECT_FALSE(early.try_recv()) << "nothing new, not closed";

    auto again = late.resubscribe();
    tx.send("d");
    EXPECT_EQ(*again.try_recv()->value(), "d");
}

// Each case uses a capacity of 4. After ten sends, 0 to 9, the channel still holds 6 to 9, so the
// receiver is told that it missed 6 and then reads those four.
TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
    struct Case {
        const char* name;
        int sent;
        std::uint64_t missed;        // 0: no lag report
        std::vector<int> then_gets;  // entries after the report
    };
    const Case cases[] = {
        {"exactly the capacity", 4, 0, {0, 1, 2, 3}},
        {"one over", 5, 1, {1, 2, 3, 4}},
        {"far behind", 10, 6, {6, 7, 8, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx = broadcast::make_sender<int>(4);
        auto rx = tx.subscribe();
        for (int i = 0; i < c.sent; ++i) tx.send(i);
        // The lag report takes up one receive of its own. It has to be taken here, because
        // drain_now() would stop at it and return nothing.
        if (c.missed) {
            auto r = rx.try_recv();
            ASSERT_TRUE(r && !*r);
            EXPECT_EQ(r->error().kind, Kind::lagged);
            EXPECT_EQ(r->error().missed, c.missed);
            EXPECT_EQ(r->error().text(),
                      "receiver lagged behind by " + std::to_string(c.missed) + " entries");
        }
        EXPECT_EQ(drain_now(rx), c.then_gets);
    }
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceDrained) {
    asio::io_context io;
    auto tx = broadcast::make_sender<int>(8);
    auto rx = tx.subscribe();
    // The two receivers cover both ways to meet the closure: this one is parked in recv() from the
    // start, while rx reads nothing until the senders are gone.
    auto waiting = tx.subscribe();
    std::vector<int> waiting_got;
    std::optional<broadcast::RecvError> waiting_end;
    spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await waiting.recv();
            if (!r) {
                waiting_end = r.error();
                co_return;
            }
            waiting_got.push_back(**r);
        }
    });
    io.poll();
    {
        auto copy = tx;
        copy.send(1);
        tx.send(2);
        // Leaves copy and moved as the live senders. The moved-from tx must not count as one,
        // since it exists until the end of the test and would keep the channel open.
        auto moved = std::move(tx);
        io.poll();
        EXPECT_FALSE(waiting_end) << "closed while a sender was left";
    }  // the last sender goes here
    io.poll();
    EXPECT_EQ(waiting_got, (std::vector<int>{1, 2}));
    ASSERT_TRUE(waiting_end);
    EXPECT_EQ(waiting_end->kind, Kind::closed);

    run(io, [&]() -> asio::awaitable<void> {
        EXPECT_EQ(**(co_await rx.recv()), 1);
        EXPECT_EQ(**(co_await rx.recv()), 2);
        // Asked twice, to show that closure is a lasting state and not a report given once.
        for (int i = 0; i < 2; ++i) {
            auto r = co_await rx.recv();
            CO_ASSERT(!r);
            EXPECT_EQ(r.error().kind, Kind::closed);
            EXPECT_EQ(r.error().text(), "channel closed");
        }
        // A receiver made after the closure also has to learn of it at once instead of waiting for
        // an entry that cannot come.
        auto after = rx.resubscribe();
        EXPECT_EQ((co_await after.recv()).error().kind, Kind::closed);
    }());
}

TEST(Broadcast, ZeroCapacityIsRefused) {
    EXPECT_THROW(broadcast::make_sender<int>(0), std::invalid_argument);
}

TEST(Broadcast, CancelledReceiveLosesNothing) {
    asio::io_context io;
    auto tx = broadcast::make_sender<int>(4);
    auto rx = tx.subscribe();
    run(io, [&]() -> asio::awaitable<void> {
        auto timed = co_await async::with_timeout(20ms, rx.recv());
        EXPECT_FALSE(timed);
        // Sent after the timed-out recv(). If the abandoned wait could still claim an entry, this
        // one would be lost and the next recv() would run into its own limit.
        tx.send(5);
        auto r = co_await async::with_timeout(kGenerous, rx.recv());
        EXPECT_EQ(**r.value(), 5);
    }());
}

// Several senders on plain threads, many receivers on a four-thread io_context: every receiver
// sees every entry, each source's entries in its order. The capacity holds everything, so a
// loaded machine cannot turn this into a lag.
TEST(Broadcast, ManyReceiversUnderContention) {
    static constexpr int kSources = 4;
    static constexpr int kPerSource = 2000;
    static constexpr int kReceivers = 12;
    asio::io_context io;
    auto tx = broadcast::make_sender<Entry>(kSources * kPerSource);
    std::vector<broadcast::Receiver<Entry>> receivers;
    // All subscribe before the first send, so each is owed all 4 * 2000 = 8000 entries. The vector
    // does not grow after this loop, which keeps the references used by the coroutines valid.
    for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx.subscribe());
    std::atomic<int> bad{0};
    std::atomic<int> complete{0};

    run(
        io,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (auto& rx : receivers)
                spawn(ex, [&]() -> asio::awaitable<void> {
                    std::vector<int> next(kSources, 0);
                    int total = 0;
                    for (;;) {
                        auto r = co_await rx.recv();
                        if (!r) {
                            // A lag would end up here and count as bad, because with this capacity
                            // closure is the one acceptable end.
                            if (r.error().kind != Kind::closed) ++bad;
                            break;
                        }
                        // next[source] is the seq expected next from that source, so a lost,
                        // repeated or reordered entry shows as a mismatch.
                        if ((*r)->seq != next[(*r)->source]++) ++bad;
                        ++total;
                    }
                    if (total == kSources * kPerSource) ++complete;
                });
            std::vector<std::thread> producers;
            for (int s = 0; s < kSources; ++s)
                producers.emplace_back([s, sender = tx] {
                    for (int i = 0; i < kPerSource; ++i) sender.send(Entry{s, i});
                });
            // join() blocks the io thread that runs this coroutine; the other three go on serving
            // the receivers meanwhile.
            for (auto& p : producers) p.join();
            { auto last = std::move(tx); }
            while (complete + bad < kReceivers) co_await sleep(1ms);
        }(),
        4);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(complete, kReceivers);
}

// A receiver that stops reading is reported lagging while the fast ones get everything and the
// sender never waits for anyone.
TEST(Broadcast, SlowReceiverLagsWhileOthersGoOn) {
    static constexpr int kCapacity = 16;
    static constexpr int kEntries = 1000;
    static constexpr int kFast = 6;
    asio::io_context io;
    auto tx = broadcast::make_sender<int>(kCapacity);
    auto slow = tx.subscribe();
    std::atomic<int> fast_complete{0};

    run(
        io,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // The fast receivers confirm each entry, so the test (not the channel) paces the sender
            // and they never fall behind even on a loaded machine.
            auto [ack_tx, ack_rx] = async::mpsc::channel<int>(kFast);
            // rx subscribes while the lambda is being built, not when its coroutine first runs, so
            // all six are in place before the first send.
            for (int f = 0; f < kFast; ++f)
                spawn(ex, [&, rx = tx.subscribe(), ack = ack_tx]() mutable -> asio::awaitable<void> {
                    for (int expected = 0;; ++expected) {
                        auto r = co_await rx.recv();
                        if (!r) {
                            // Counts a receiver only if the closure comes after exactly 1000
                            // entries; an earlier end or a lag leaves the count short.
                            if (r.error().kind == Kind::closed && expected == kEntries) ++fast_complete;
                            co_return;
                        }
                        EXPECT_EQ(**r, expected);
                        (void)co_await ack.send(expected);
                    }
                });
            for (int i = 0; i < kEntries; ++i) {
                // Six fast receivers and the slow one make 7; a receiver that lags still counts.
                EXPECT_EQ(tx.send(i), static_cast<std::size_t>(kFast + 1));
                // Taking six acknowledgements per entry keeps each fast receiver at most one entry
                // behind, well within the capacity of 16.
                for (int f = 0; f < kFast; ++f) (void)co_await ack_rx.recv();
            }
            { auto last = std::move(tx); }

            auto r = co_await slow.recv();
            CO_ASSERT(!r);
            EXPECT_EQ(r.error().kind, Kind::lagged);
            // 1000 - 16 = 984 entries were overwritten, so reading goes on with 984 to 999 and
            // then meets the closure.
            EXPECT_EQ(r.error().missed, static_cast<std::uint64_t>(kEntries - kCapacity));
            for (int i = kEntries - kCapacity; i < kEntries; ++i) EXPECT_EQ(**(co_await slow.recv()), i);
            EXPECT_EQ((co_await slow.recv()).error().kind, Kind::closed);
            while (fast_complete < kFast) co_await sleep(1ms);
        }(),
        4);
    EXPECT_EQ(fast_complete, kFast);
}

// Receivers parked on several threads all hear the closure that happens on another thread.
TEST(Broadcast, ClosureWakesReceiversOnEveryThread) {
    static constexpr int kReceivers = 32;
    asio::io_context io;
    auto tx = broadcast::make_sender<int>(4);
    std::atomic<int> closed{0};
    std::atomic<int> parked{0};
    run(
        io,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < kReceivers; ++i)
                spawn(ex, [&, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
                    // Raised just before recv(), so the last few may not be suspended yet when the
                    // count reaches 32. Those find the channel closed when they get there and
                    // count in the same way.
                    ++parked;
                    auto r = co_await rx.recv();
                    if (!r && r.error().kind == Kind::closed) ++closed;
                });
            while (parked < kReceivers) co_await sleep(1ms);
            // The last sender is destroyed on a plain thread that does not run the io_context, so
            // the wakeups have to cross threads.
            std::thread([sender = std::move(tx)]() mutable { auto gone = std::move(sender); }).join();
            while (closed < kReceivers) co_await sleep(1ms);
        }(),
        4);
    EXPECT_EQ(closed, kReceivers);
}

}  // namespace
