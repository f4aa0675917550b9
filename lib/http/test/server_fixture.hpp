#pragma once
// A server on a loopback port with its io_context on two threads, and a blocking Beast client.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "http/server.hpp"

namespace http_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Far beyond any wait in the tests; a hang becomes a failure instead of a stuck run.
inline constexpr auto generous = std::chrono::seconds(30);

struct TestServer {
    explicit TestServer(http::Router router, http::ServerOptions options = {}) {
        server.emplace(http::Server::bind(ioc.get_executor(), "127.0.0.1:0", std::move(router), std::move(options)).value());
        start();
    }
    // For a server built on this io_context, e.g. the inner server of `http::Ops`.
    explicit TestServer(const std::function<http::Server(asio::any_io_executor)>& make) {
        server.emplace(make(ioc.get_executor()));
        start();
    }

    void start() {
        asio::co_spawn(ioc, server->run(), [this](std::exception_ptr) { done.set_value(); });
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }

    // Stops the server and waits for run() to return; false if it did not within `generous`.
    bool stop() {
        if (stopped) return true;
        server->stop();
        stopped = done.get_future().wait_for(generous) == std::future_status::ready;
        return stopped;
    }

    ~TestServer() {
        stop();
        ioc.stop();
        threads.clear();
    }

    unsigned short port() const { return server->local_endpoint().port(); }

    asio::io_context ioc;
    std::optional<http::Server> server;
    std::promise<void> done;
    bool stopped = false;
    std::vector<std::jthread> threads;
};

// A blocking socket whose reads and writes give up after `generous`.
inline tcp::socket connect(asio::io_context& client_ioc, unsigned short port) {
    tcp::socket socket(client_ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{static_cast<long>(generous.count()), 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return socket;
}

using Response = beast::http::response<beast::http::string_body>;

inline Response read_response(tcp::socket& socket, beast::flat_buffer& buffer) {
    Response response;
    beast::http::read(socket, buffer, response);
    return response;
}

inline Response roundtrip(tcp::socket& socket, beast::flat_buffer& buffer, http::ServerRequest request) {
    request.version(11);
    request.set(beast::http::field::host, "localhost");
    request.prepare_payload();
    beast::http::write(socket, request);
    return read_response(socket, buffer);
}

inline http::ServerRequest get(std::string_view target) { return http::ServerRequest(http::Method::get, target, 11); }

// True when the peer closed the connection: the next read ends with EOF or a reset.
inline bool closed_by_peer(tcp::socket& socket) {
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace http_test
