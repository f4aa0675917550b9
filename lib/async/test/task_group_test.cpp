/*
 * Exercises a task group from spawn to drained: how it treats a failing task, how cancellation
 * reaches waiting and late tasks, how a bounded wait ends, and use from outside the io_context's
 * threads. Most tests spawn named tasks, drive the io_context through run() and then check the
 * wait result, size() and the captured log events. The last one runs its own thread pool instead.
 * Each captured log must exist before its tasks run, since the assertions count events.
 */
#include "async/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <stdexcept>
#include <thread>

#include "async/mpsc.hpp"
#include "log/log.hpp"
#include "test_support.hpp"

namespace {

using namespace async_test;

std::vector<logging::Event> at_level(const logging::Capture& capture, logging::Level level) {
    std::vector<logging::Event> out;
    for (auto& e : capture.events())
        if (e.level == level) out.push_back(e);
    return out;
}

TEST(TaskGroup, FailingTaskIsLoggedAndOthersRunOn) {
    logging::Capture capture;
    asio::io_context io;
    async::TaskGroup tasks(io.get_executor());
    bool other_done = false;
    tasks.spawn("broken", []() -> asio::awaitable<void> {
        co_await yield();
        throw std::runtime_error("boom");
    }());
    // The closure captures by reference and is a temporary, so owned() moves it into the coroutine
    // frame. Without that, the captures would dangle after the first suspension. The task above
    // captures nothing and can be called directly.
    tasks.spawn("fine", owned([&]() -> asio::awaitable<void> {
                    co_await sleep(5ms);
                    other_done = true;
                }));
    EXPECT_TRUE(run(io, tasks.wait(kGenerous)));
    EXPECT_TRUE(other_done);
    EXPECT_EQ(tasks.size(), 0u);
    auto errors = at_level(capture, logging::Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "task failed");
    EXPECT_EQ(errors[0].field("task"), "broken");
    EXPECT_EQ(errors[0].field("error"), "boom");
}

// One cancel() ends tasks that wait on timers and channels, including one spawned afterwards;
// a task may still tidy up after the cancellation reached it.
TEST(TaskGroup, CancelEndsWaitingTasks) {
    logging::configure(logging::Level::debug);
    logging::Capture capture;
    asio::io_context io;
    async::TaskGroup tasks(io.get_executor());
    // tx stays in scope and sends nothing, so recv() can end only through cancellation.
    auto [tx, rx] = async::mpsc::channel<int>(1);
    std::atomic<int> tidied{0};
    tasks.spawn("sleeper", sleep(std::chrono::hours(1)));
    tasks.spawn("reader", owned([&, r = std::move(rx)]() mutable -> asio::awaitable<void> {
                    try {
                        (void)co_await r.recv();
                    } catch (const boost::system::system_error&) {
                        ++tidied;
                        // Rethrowing lets the group see a cancelled task; swallowing the error
                        // would look like normal completion.
                        throw;
                    }
                }));
    run(io, [&]() -> asio::awaitable<void> {
        // Lets both tasks reach their waits first; the reader must be inside its try block for
        // tidied to become 1.
        co_await yield();
        EXPECT_EQ(tasks.size(), 2u);
        EXPECT_FALSE(tasks.stop_requested());
        tasks.cancel();
        tasks.cancel();
        EXPECT_TRUE(tasks.stop_requested());
        // The sleep lasts an hour but the wait 60 s, so true proves the late task was cancelled
        // too.
        tasks.spawn("late", sleep(std::chrono::hours(1)));
        EXPECT_TRUE(co_await tasks.wait(kGenerous));
    }());
    EXPECT_EQ(tidied, 1);
    EXPECT_TRUE(at_level(capture, logging::Level::error).empty());
    auto debug = at_level(capture, logging::Level::debug);
    // One event each for sleeper, reader and late; the second cancel() adds none.
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0].message, "task cancelled");
}

// wait() gives up at its limit when a task does not end; it reports completion later.
TEST(TaskGroup, WaitHonoursItsLimit) {
    asio::io_context io;
    async::TaskGroup tasks(io.get_executor());
    tasks.spawn("stubborn", []() -> asio::awaitable<void> {
        // Not cancellable: its timer wait has no cancellation slot.
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    }());
    run(io, [&]() -> asio::awaitable<void> {
        tasks.cancel();
        // 20 ms runs out well before the 300 ms timer, so the task is still counted.
        EXPECT_FALSE(co_await tasks.wait(20ms));
        EXPECT_EQ(tasks.size(), 1u);
        EXPECT_TRUE(co_await tasks.wait(kGenerous));
    }());
}

// Tasks on a four-thread io_context, spawned and cancelled from a thread outside it.
TEST(TaskGroup, CancelFromAnotherThread) {
    static constexpr int kTasks = 64;
    asio::io_context io;
    // Keeps io.run() from returning in the pool threads before any task exists.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
    std::atomic<int> started{0};
    {
        async::TaskGroup tasks(io.get_executor());
        for (int i = 0; i < kTasks; ++i)
            tasks.spawn("ticker", owned([&]() -> asio::awaitable<void> {
                            ++started;
                            for (;;) co_await sleep(1ms);
                        }));
        while (started < kTasks) std::this_thread::yield();
        tasks.cancel();
        std::atomic<bool> done{false};
        // run() would stop and restart io, which is not allowed while pool threads are inside
        // io.run().
        asio::co_spawn(io, tasks.wait(kGenerous), [&](std::exception_ptr, bool all) {
            EXPECT_TRUE(all);
            done = true;
        });
        while (!done) std::this_thread::yield();
        EXPECT_EQ(tasks.size(), 0u);
    }
    work.reset();
    for (auto& t : pool) t.join();
}

}  // namespace
