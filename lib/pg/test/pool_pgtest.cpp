#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "pg/pool.hpp"
#include "pg/testing/server.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::any_io_executor;
using boost::asio::awaitable;
using pg::ErrorKind;
using pg::Pool;

std::shared_ptr<Pool> make_pool(any_io_executor ex, pg::PoolOptions options = {}) {
    return Pool::create(ex, pg::testing::fresh_settings(), options);
}

pg::Task<int> backend_pid(pg::Lease& lease) {
    auto r = co_await lease->query("select pg_backend_pid()");
    if (!r) co_return std::unexpected(r.error());
    co_return r->one()->get<std::int32_t>(0);
}

TEST(Pool, BoundedWaitWhenExhaustedThenServesTheNextWaiter) {
    auto out = pg::test::run([](any_io_executor ex) -> pg::Task<bool> {
        auto pool = make_pool(ex, {.max_size = 2, .acquire_timeout = 200ms});
        auto a = co_await pool->acquire();
        auto b = co_await pool->acquire();
        if (!a || !b) co_return std::unexpected(a ? b.error() : a.error());
        EXPECT_EQ(pool->stats().open, 2u);

        const auto started = std::chrono::steady_clock::now();
        auto c = co_await pool->acquire();
        EXPECT_FALSE(c);
        if (!c) {
            EXPECT_EQ(c.error().kind, ErrorKind::pool_exhausted) << c.error().text();
        }
        EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
        EXPECT_EQ(pool->stats().waiting, 0u);

        // A waiter that is still waiting gets the connection the moment one comes back, the very
        // same session.
        const int pid_a = (co_await backend_pid(*a)).value();
        boost::asio::steady_timer later(ex, 50ms);
        later.async_wait([&](boost::system::error_code) { a->release(); });
        auto d = co_await pool->acquire();
        if (!d) co_return std::unexpected(d.error());
        EXPECT_EQ((co_await backend_pid(*d)).value(), pid_a);
        EXPECT_EQ(pool->stats().open, 2u);
        co_return true;
    });
    ASSERT_TRUE(out) << out.error().text();
}

TEST(Pool, ReplacesBrokenConnectionsAfterTheServerRestarts) {
    auto& server = pg::testing::server();
    auto settings = pg::testing::fresh_settings();
    // One thread: the coroutine below runs on the test's own thread, so it may stop and start the
    // server in between its steps.
    auto out = pg::test::run([&](any_io_executor ex) -> pg::Task<bool> {
        auto pool = Pool::create(ex, settings, {.max_size = 2, .acquire_timeout = 5s, .connect_timeout = 5s});
        int before = 0;
        {
            auto lease = co_await pool->acquire();
            if (!lease) co_return std::unexpected(lease.error());
            before = (co_await backend_pid(*lease)).value();
        }
        EXPECT_EQ(pool->stats().idle, 1u);

        EXPECT_TRUE(server.stop());
        auto down = co_await pool->query("select 1");
        EXPECT_FALSE(down);
        if (!down) {
            EXPECT_EQ(down.error().kind, ErrorKind::connection) << down.error().text();
        }
        EXPECT_EQ(pool->stats().open, 0u);

        EXPECT_TRUE(server.start());
        // The idle session died with the old server: the pool notices before handing it out.
        auto lease = co_await pool->acquire();
        if (!lease) co_return std::unexpected(lease.error());
        auto after = co_await backend_pid(*lease);
        if (!after) co_return std::unexpected(after.error());
        EXPECT_NE(*after, before);
        co_return true;
    });
    ASSERT_TRUE(out) << out.error().text();
}

TEST(Pool, AnIdleSessionKilledByTheServerIsReplacedSilently) {
    auto out = pg::test::run([](any_io_executor ex) -> pg::Task<bool> {
        // The backend may still hold its socket open for a moment after it left pg_stat_activity,
        // so only a round trip proves it gone: ping every reused session.
        auto pool = make_pool(ex, {.max_size = 2, .idle_check_after = 0s});
        int victim = 0;
        {
            auto lease = co_await pool->acquire();
            if (!lease) co_return std::unexpected(lease.error());
            victim = (co_await backend_pid(*lease)).value();
        }
        auto admin = co_await pg::Connection::connect(ex, pg::testing::server().settings(), 10s);
        if (!admin) co_return std::unexpected(admin.error());
        auto killed = co_await (*admin)->query("select pg_terminate_backend($1)", victim);
        if (!killed) co_return std::unexpected(killed.error());
        // pg_terminate_backend only signals: wait until the backend is gone.
        for (int i = 0; i < 500; ++i) {
            auto left =
                co_await (*admin)->query("select count(*) from pg_stat_activity where pid = $1", victim);
            if (!left) co_return std::unexpected(left.error());
            if (left->one()->get<std::int64_t>(0).value() == 0) break;
            boost::asio::steady_timer t(ex, 10ms);
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        auto again = co_await pool->query("select pg_backend_pid()");
        if (!again) co_return std::unexpected(again.error());
        EXPECT_NE(again->one()->get<std::int32_t>(0).value(), victim);
        co_return true;
    });
    ASSERT_TRUE(out) << out.error().text();
}

TEST(Pool, ManyConcurrentQueriesShareASmallPool) {
    constexpr int tasks = 200;
    constexpr std::size_t size = 3;
    auto settings = pg::testing::fresh_settings();
    std::atomic<int> ok{0};
    std::atomic<std::size_t> peak{0};
    boost::asio::io_context io;
    auto pool = Pool::create(io.get_executor(), settings, {.max_size = size, .acquire_timeout = 60s});
    for (int i = 0; i < tasks; ++i) {
        boost::asio::co_spawn(
            io,
            [&, i]() -> awaitable<void> {
                auto lease = co_await pool->acquire();
                if (!lease) {
                    ADD_FAILURE() << lease.error().text();
                    co_return;
                }
                auto s = pool->stats().open;
                auto seen = peak.load();
                while (s > seen && !peak.compare_exchange_weak(seen, s)) {
                }
                auto r = co_await (*lease)->query("select $1::bigint * 2, pg_sleep(0.001)", i);
                if (!r) {
                    ADD_FAILURE() << r.error().text();
                    co_return;
                }
                if (r->one()->get<std::int64_t>(0).value() == 2 * i) ++ok;
            },
            boost::asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), tasks);
    EXPECT_LE(peak.load(), size);
    EXPECT_EQ(pool->stats().open, pool->stats().idle);
    EXPECT_LE(pool->stats().open, size);
}

TEST(Pool, DiscardsASessionReturnedInsideATransactionOrListening) {
    auto out = pg::test::run([](any_io_executor ex) -> pg::Task<bool> {
        auto pool = make_pool(ex, {.max_size = 1});
        int first = 0;
        {
            auto lease = co_await pool->acquire();
            if (!lease) co_return std::unexpected(lease.error());
            (void)co_await (*lease)->batch("begin; create table half_done (id int)");
            first = (co_await backend_pid(*lease)).value();
        }
        EXPECT_EQ(pool->stats().open, 0u);
        int second = 0;
        {
            auto lease = co_await pool->acquire();
            if (!lease) co_return std::unexpected(lease.error());
            second = (co_await backend_pid(*lease)).value();
            EXPECT_NE(second, first);
            if (auto r = co_await (*lease)->listen("events"); !r) co_return std::unexpected(r.error());
        }
        EXPECT_EQ(pool->stats().open, 0u);
        auto lease = co_await pool->acquire();
        if (!lease) co_return std::unexpected(lease.error());
        EXPECT_NE((co_await backend_pid(*lease)).value(), second);
        EXPECT_FALSE((*lease)->in_transaction());
        auto r = co_await (*lease)->query("select to_regclass('half_done') is null");
        if (!r) co_return std::unexpected(r.error());
        EXPECT_TRUE(r->one()->get<bool>(0).value());
        co_return true;
    });
    ASSERT_TRUE(out) << out.error().text();
}

TEST(Pool, CloseFailsWaitersAndLaterAcquires) {
    auto out = pg::test::run([](any_io_executor ex) -> pg::Task<bool> {
        auto pool = make_pool(ex, {.max_size = 1, .acquire_timeout = 30s});
        auto held = co_await pool->acquire();
        if (!held) co_return std::unexpected(held.error());
        boost::asio::steady_timer later(ex, 50ms);
        later.async_wait([&](boost::system::error_code) { pool->close(); });
        auto waiter = co_await pool->acquire();
        EXPECT_FALSE(waiter);
        if (!waiter) {
            EXPECT_EQ(waiter.error().kind, ErrorKind::pool_closed);
        }
        // The lease still out keeps working until it is dropped.
        auto r = co_await (*held)->query("select 1");
        EXPECT_TRUE(r);
        held->release();
        EXPECT_EQ(pool->stats().open, 0u);
        auto late = co_await pool->acquire();
        EXPECT_FALSE(late);
        if (!late) {
            EXPECT_EQ(late.error().kind, ErrorKind::pool_closed);
        }
        co_return true;
    });
    ASSERT_TRUE(out) << out.error().text();
}

TEST(Pool, ConnectFailureFreesTheSlot) {
    auto settings = pg::testing::fresh_settings().with("password", "wrong");
    auto out = pg::test::run([&](any_io_executor ex) -> pg::Task<bool> {
        auto pool = Pool::create(ex, settings, {.max_size = 1, .acquire_timeout = 1s});
        for (int i = 0; i < 3; ++i) {
            auto r = co_await pool->query("select 1");
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().kind, ErrorKind::connection) << r.error().text();
            }
        }
        EXPECT_EQ(pool->stats().open, 0u);
        co_return true;
    });
    ASSERT_TRUE(out) << out.error().text();
}

}  // namespace
