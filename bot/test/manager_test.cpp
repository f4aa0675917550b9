/*
 * Exercises the manager's log channels alone, with a null pool, since subscribing, broadcasting
 * and removing a channel are tested here without the database. One test runs many subscribers and
 * a producer on four threads while other channels come and go; the other overfills one receiver on
 * a single thread. Coroutines hand their results back through futures, which the test thread waits
 * on.
 */
#include "manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The manager's channels without a database: subscribers, broadcasts and removal from many
// threads at once.
TEST(BotManager, ConcurrentSubscribersEachSeeEveryLaterEntryInOrder) {
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    // The work guard keeps run() from returning while no coroutine is queued yet.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    auto manager = std::make_shared<bot::BotManager>(nullptr);

    constexpr int subscribers = 16, entries = 200;  // within the capacity: nobody lags
    std::atomic<int> subscribed{0};
    std::vector<std::future<std::vector<std::string>>> got;
    for (int s = 0; s < subscribers; ++s) {
        got.push_back(asio::co_spawn(
            ioc,
            [&, manager]() -> asio::awaitable<std::vector<std::string>> {
                auto rx = co_await manager->subscribe_logs("b");
                // Counted only after the subscription exists, so the test thread, which waits for
                // 16, starts the producer when no subscriber can miss an entry.
                ++subscribed;
                std::vector<std::string> seen;
                for (;;) {
                    auto next = co_await rx.recv();
                    // Removing the channel ends recv() without an entry, and this is how the loop
                    // finishes.
                    if (!next) break;
                    seen.push_back((*next)->message);
                }
                co_return seen;
            },
            asio::use_future));
    }
    // Other bots' channels come and go meanwhile.
    auto churn = asio::co_spawn(
        ioc,
        [manager]() -> asio::awaitable<void> {
            // The moduli differ, so a removal sometimes hits the channel just subscribed and
            // sometimes another: i = 3 uses other3 twice, while i = 5 subscribes other5 and
            // removes other0.
            for (int i = 0; i < 200; ++i) {
                auto rx = co_await manager->subscribe_logs("other" + std::to_string(i % 7));
                (void)co_await manager->remove_log_channel("other" + std::to_string(i % 5));
            }
        },
        asio::use_future);
    while (subscribed.load() < subscribers) std::this_thread::yield();
    auto producer = asio::co_spawn(
        ioc,
        [manager]() -> asio::awaitable<void> {
            for (int i = 0; i < entries; ++i) {
                // Built apart from the co_await: g++ 12 miscompiles braced temporaries inside one.
                bot::LogEntry entry{"b", "info", std::to_string(i), ""};
                const auto receivers = co_await manager->broadcast(std::move(entry));
                EXPECT_EQ(receivers, static_cast<std::size_t>(subscribers));
            }
            // The first removal finds the channel and releases the waiting subscribers; the second
            // finds nothing, hence false.
            EXPECT_TRUE(co_await manager->remove_log_channel("b"));
            EXPECT_FALSE(co_await manager->remove_log_channel("b"));
        },
        asio::use_future);
    // A bounded wait turns a deadlock into a failed assertion.
    ASSERT_EQ(producer.wait_for(60s), std::future_status::ready);
    producer.get();
    ASSERT_EQ(churn.wait_for(60s), std::future_status::ready);
    churn.get();
    for (auto& f : got) {
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
        const auto seen = f.get();
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(entries));
        for (int i = 0; i < entries; ++i) EXPECT_EQ(seen[i], std::to_string(i));
    }
    // Lets run() return in the four threads; without it their joins at the end of the scope would
    // wait forever.
    work.reset();
}

TEST(BotManager, AReceiverThatFellBehindGetsALagReport) {
    asio::io_context ioc;
    auto manager = std::make_shared<bot::BotManager>(nullptr);
    auto result = asio::co_spawn(
        ioc,
        [manager]() -> asio::awaitable<std::string> {
            auto rx = co_await manager->subscribe_logs("b");
            // One entry more than the channel holds, sent before anything is read, so exactly one
            // is lost.
            for (std::size_t i = 0; i < bot::log_channel_capacity + 1; ++i) {
                bot::LogEntry entry{"b", "info", std::to_string(i), ""};
                (void)co_await manager->broadcast(std::move(entry));
            }
            auto next = co_await rx.recv();
            co_return next ? std::string("entry") : next.error().text();
        },
        asio::use_future);
    // Runs on this thread and returns when the coroutine is done, so get() below does not block.
    ioc.run();
    EXPECT_EQ(result.get(), "receiver lagged behind by 1 entries");
}

}  // namespace
