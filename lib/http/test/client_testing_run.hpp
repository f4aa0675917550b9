#pragma once
// Runs one coroutine to completion on a fresh io_context and returns its value; an exception
// inside it is rethrown here, so a test fails instead of hanging.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace http::testing {

template <typename F>
auto run_coro(F&& make) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::forward<F>(make)(io.get_executor()), boost::asio::use_future);
    io.run();
    return future.get();
}

}  // namespace http::testing
