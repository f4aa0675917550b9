#pragma once
// Running an awaitable with a deadline.
//
//   auto r = co_await async::with_timeout(5s, read_header(stream));
//   if (!r) logging::warn("read timed out", {{"after", r.error().text()}});
//
// Flow: the operation and a timer run side by side on one strand; the first to finish cancels
// the other (terminal cancellation) and the call returns when both are done. So the operation
// must honour cancellation, as Asio's operations and this library's waits do; one that ignores
// it holds the call until it ends by itself, and its result then still counts if it finished
// first.
//
// Results: the operation's value; `TimedOut` when the deadline passed first; an exception of the
// operation is rethrown. Cancelling the caller cancels both and throws operation_aborted.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <string>

namespace async {

struct TimedOut {
    std::chrono::steady_clock::duration after;
    // "timed out after 1500 ms"
    std::string text() const {
        return "timed out after " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()) + " ms";
    }
};

namespace detail {

template <typename T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}

inline boost::asio::awaitable<bool> wrap_void(boost::asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

template <typename R, typename W>
boost::asio::awaitable<std::expected<R, TimedOut>> race(std::chrono::steady_clock::duration limit,
                                                        W wrapped) {
    namespace asio = boost::asio;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    asio::steady_timer timer(strand, limit);
    auto [order, op_error, result, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, std::move(wrapped), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (op_error) std::rethrow_exception(op_error);
        if constexpr (std::is_void_v<R>)
            co_return std::expected<void, TimedOut>{};
        else
            co_return std::move(*result);
    }
    if (timer_error) throw boost::system::system_error(timer_error);  // the caller was cancelled
    co_return std::unexpected(TimedOut{limit});
}

}  // namespace detail

template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(std::chrono::steady_clock::duration limit,
                                                                boost::asio::awaitable<T> op) {
    co_return co_await detail::race<T>(limit, detail::wrap_optional(std::move(op)));
}

inline boost::asio::awaitable<std::expected<void, TimedOut>> with_timeout(
    std::chrono::steady_clock::duration limit, boost::asio::awaitable<void> op) {
    co_return co_await detail::race<void>(limit, detail::wrap_void(std::move(op)));
}

}  // namespace async
