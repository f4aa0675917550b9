#pragma once
// Runs coroutines to completion for the tests: on a fresh io_context, with `threads` threads.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace pg::test {

template <typename Make>
auto run(Make make, int threads = 1) {
    boost::asio::io_context io;
    using Awaitable = decltype(make(io.get_executor()));
    using T = typename Awaitable::value_type;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : extra) t.join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace pg::test
