/*
 * Tests the lock through its guards: sharing and exclusion, queue order, giving up a wait,
 * contention, and the value wrapper RwLocked. Destroying or unlocking a guard releases the lock,
 * so the tests control ownership by ending scopes, resetting optionals or clearing a vector of
 * guards. In the step-by-step tests, poll() runs the spawned coroutines as far as they can go, and
 * what they recorded is checked between steps. The try functions serve as probes, since they show
 * whether the lock can be had without waiting.
 */
#include "async/rwlock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>

#include "test_support.hpp"

namespace {

using namespace async_test;
using async::RwLock;

TEST(RwLock, ReadersShareAndWritersExclude) {
    RwLock lock;
    auto r1 = lock.try_lock_shared();
    auto r2 = lock.try_lock_shared();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(lock.try_lock()) << "a writer entered beside readers";
    r1->unlock();
    EXPECT_FALSE(lock.try_lock()) << "one reader still holds it";
    // Destroys the guard inside the optional, which gives up the last shared ownership.
    r2.reset();
    auto w = lock.try_lock();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock.try_lock_shared()) << "a reader entered beside the writer";
    EXPECT_FALSE(lock.try_lock());
    // w still holds a guard object afterwards, but one that owns nothing, so its destruction at
    // the end of the test releases nothing.
    auto moved = std::move(*w);
    EXPECT_FALSE(w->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    moved.unlock();
    EXPECT_TRUE(lock.try_lock_shared());
}

// A waiting writer holds back readers that arrive after it, and waiting parks the coroutine
// instead of blocking the only thread (poll() returns while they wait).
TEST(RwLock, WaitingWriterGoesBeforeLaterReaders) {
    asio::io_context io;
    RwLock lock;
    std::vector<std::string> order;
    auto first_reader = lock.try_lock_shared();
    ASSERT_TRUE(first_reader);

    spawn(io, [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        order.push_back("writer");
    });
    io.poll();
    EXPECT_FALSE(lock.try_lock_shared()) << "a new reader overtook the waiting writer";
    spawn(io, [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock_shared();
        order.push_back("reader");
    });
    io.poll();
    EXPECT_TRUE(order.empty());

    // Lets the writer in. Its guard dies as the coroutine ends, which in turn admits the reader,
    // and the single poll() below runs this whole chain.
    first_reader.reset();
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
    EXPECT_TRUE(lock.try_lock());
}

// Readers queued behind a writer enter together once it leaves; the next writer waits for all.
TEST(RwLock, ReadersAtTheHeadEnterTogether) {
    asio::io_context io;
    RwLock lock;
    auto writer = lock.try_lock();
    ASSERT_TRUE(writer);
    int readers_inside = 0;
    int max_inside = 0;
    bool second_writer_done = false;
    // Keeps the guards past the end of the coroutines that took them, so the three readers stay
    // inside together and the second writer stays out until held.clear().
    std::vector<RwLock::SharedGuard> held;
    for (int i = 0; i < 3; ++i)
        spawn(io, [&]() -> asio::awaitable<void> {
            held.push_back(co_await lock.lock_shared());
            max_inside = std::max(max_inside, ++readers_inside);
        });
    spawn(io, [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        EXPECT_TRUE(held.empty());
        second_writer_done = true;
    });
    io.poll();
    // One release has to admit all three readers; if it let in just the first, max_inside would
    // stay at 1.
    writer.reset();
    io.poll();
    EXPECT_EQ(max_inside, 3);
    EXPECT_FALSE(second_writer_done);
    held.clear();
    io.poll();
    EXPECT_TRUE(second_writer_done);
}

// A writer that gives up (deadline) leaves the queue, and the readers it held back go in at once.
TEST(RwLock, CancelledWaitLeavesTheQueue) {
    asio::io_context io;
    RwLock lock;
    run(io, [&]() -> asio::awaitable<void> {
        auto reader = co_await lock.lock_shared();
        bool late_reader_in = false;
        bool writer_gave_up = false;
        spawn(io, [&]() -> asio::awaitable<void> {
            auto timed = co_await async::with_timeout(30ms, lock.lock());
            EXPECT_FALSE(timed) << "the writer got in beside a reader";
            writer_gave_up = true;
        });
        // Gives the spawned writer its turn to start and queue up; until it waits, the probe below
        // would succeed.
        co_await yield();
        EXPECT_FALSE(lock.try_lock_shared()) << "writer not waiting";
        auto second = co_await lock.lock_shared();  // held back until the writer's deadline
        late_reader_in = true;
        EXPECT_TRUE(second.owns_lock());
        while (!writer_gave_up) co_await yield();
        EXPECT_TRUE(late_reader_in);
    }());
    // Succeeds only if the cancelled writer left neither ownership nor a queue entry behind.
    EXPECT_TRUE(lock.try_lock());
}

// Many coroutines on many threads: never a reader beside a writer, never two writers, and every
// write under the lock counted.
TEST(RwLock, ExclusionHoldsUnderContention) {
    asio::io_context io;
    RwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> violations{0};
    // Not atomic, so two writers inside at once could lose an increment, which would show against
    // the atomic writes at the end.
    long long counter = 0;  // written only under the write lock
    std::atomic<long long> writes{0};
    static constexpr int kTasks = 48;
    static constexpr int kRounds = 300;

    run(
        io,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // The tasks use this local by reference, so the coroutine must not end before all 48
            // have counted themselves.
            std::atomic<int> finished{0};
            for (int t = 0; t < kTasks; ++t)
                spawn(ex, [&, t]() -> asio::awaitable<void> {
                    // Seeded with the task number, so each run makes the same choices between
                    // reading and writing, though the threads interleave differently.
                    std::minstd_rand rng(t);
                    for (int i = 0; i < kRounds; ++i) {
                        if (rng() % 4 == 0) {
                            auto g = co_await lock.lock();
                            // Raises the count before checking it, so if two writers overlap, the
                            // later one sees 2. Readers check writers in the same way, which lets
                            // either side notice a mix.
                            if (++writers != 1 || readers != 0) ++violations;
                            ++counter;
                            ++writes;
                            // Every third round suspends with the lock held, giving other tasks a
                            // chance to run and try to enter meanwhile.
                            if (i % 3 == 0) co_await yield();
                            // Lowered while g still owns the lock, so the next holder starts from
                            // a count of zero.
                            --writers;
                        } else {
                            auto g = co_await lock.lock_shared();
                            ++readers;
                            if (writers != 0) ++violations;
                            if (i % 3 == 0) co_await yield();
                            --readers;
                        }
                    }
                    ++finished;
                });
            while (finished < kTasks) co_await sleep(1ms);
        }(),
        8);
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(counter, writes.load());
    EXPECT_TRUE(lock.try_lock());
}

TEST(RwLocked, GuardsGiveAccessToTheValue) {
    asio::io_context io;
    async::RwLocked<std::vector<int>> values(2, 7);
    run(io, [&]() -> asio::awaitable<void> {
        {
            // The inner scope ends this guard before read(). If it were still held, the coroutine
            // would wait forever for a lock that it owns itself.
            auto w = co_await values.write();
            w->push_back(8);
        }
        auto r = co_await values.read();
        EXPECT_EQ(*r, (std::vector<int>{7, 7, 8}));
    }());
}

}  // namespace
