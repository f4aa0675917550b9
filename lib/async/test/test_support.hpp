#pragma once
// Running coroutines to completion in tests, on one or several threads.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/deadline.hpp"

// ASSERT_* cannot be used in a coroutine (it returns); this ends the coroutine instead.
#define CO_ASSERT(cond)                                  \
    do {                                                 \
        if (!(cond)) {                                   \
            ADD_FAILURE() << "assertion failed: " #cond; \
            co_return;                                   \
        }                                                \
    } while (false)

namespace async_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Far beyond what any test needs, so a hang fails instead of stalling the run.
inline constexpr auto kGenerous = 60s;

// Runs `main` on `io` with `threads` threads until it finishes; rethrows what it threw. A test
// that does not finish in kGenerous fails with "test timed out".
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> main, int threads = 1) {
    std::optional<std::expected<T, async::TimedOut>> result;
    std::exception_ptr failure;
    asio::co_spawn(io, async::with_timeout(kGenerous, std::move(main)), [&](std::exception_ptr e, auto r) {
        failure = e;
        if (!e) result.emplace(std::move(r));
        io.stop();
    });
    io.restart();  // an earlier poll() that ran out of work left it stopped
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("test coroutine did not finish");
    if (!*result) throw std::runtime_error("test timed out");
    if constexpr (!std::is_void_v<T>) return std::move(**result);
}

inline void run(asio::io_context& io, asio::awaitable<void> main, int threads = 1) {
    run<bool>(
        io,
        [](asio::awaitable<void> m) -> asio::awaitable<bool> {
            co_await std::move(m);
            co_return true;
        }(std::move(main)),
        threads);
}

// Calls `f` (a lambda returning an awaitable) inside a coroutine that owns it, so the lambda's
// captures live as long as the coroutine it started.
template <typename F>
asio::awaitable<void> owned(F f) {
    co_await f();
}

// Spawns `f()` (see `owned`); an exception escapes from io.run().
template <typename Ex, typename F>
void spawn(Ex&& ex, F f) {
    asio::co_spawn(std::forward<Ex>(ex), owned(std::move(f)), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

// Lets other handlers run before continuing.
inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace async_test
