#pragma once
// The HTTP front of kube-local: a Beast server on one io_context thread that hands requests to
// `kube_local::Api`, streams watches as chunked JSON lines, and serves the test hooks under
// /_local (request log, fault injection, cutting open watches).

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "kube_local/api.hpp"

namespace kube_local {

struct ServerOptions {
    std::chrono::milliseconds bookmark_interval{5000};
    std::chrono::seconds watch_timeout{1800};  // when the client names none
    std::size_t request_log_limit = 100000;
    std::size_t watch_queue_limit = 100000;  // events queued for one slow watcher before it is cut
};

struct Fault {
    std::uint64_t id = 0;
    std::string action;  // fail, delay, gone
    std::string method;  // "" or "*": any
    std::string path;    // glob, '*' matches anything; "": any
    long count = 1;      // requests still to hit; negative: unlimited
    int status = 500;
    std::string reason = "InternalError";
    std::string message = "injected fault";
    std::chrono::milliseconds delay{0};
    std::optional<int> retry_after_seconds;
};

class Server {
public:
    Server(boost::asio::io_context& io, Api& api, ServerOptions options);
    ~Server();

    // Binds and starts accepting; answers the bound endpoint.
    boost::asio::ip::tcp::endpoint listen(const boost::asio::ip::tcp::endpoint& at);

private:
    struct Watcher;

    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<void> run_watch(boost::asio::ip::tcp::socket& socket, WatchPlan plan, std::string path,
                                           bool gone);
    HttpReply handle_local(const std::string& method, const Target& target, const std::string& body);
    Outcome handle_guarded(const HttpRequest& request, const Target& target);
    // Removes and returns the first matching fault of an action (counts down).
    std::optional<Fault> take_fault(const std::string& action, const std::string& method, const std::string& path);
    // Logs an answered request (taking its texts; the path as `target` decoded it), read at
    // `read_at`, and returns its number; `note_service` adds the time its answer took once that
    // is written.
    std::uint64_t log_request(HttpRequest&& request, const Target& target, int status,
                              std::chrono::steady_clock::time_point read_at);
    void note_service(std::uint64_t number, std::chrono::steady_clock::duration took);

    boost::asio::io_context& io_;
    Api& api_;
    ServerOptions options_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    struct LoggedRequest {
        std::string method, path, query, content_type, body;
        int status = 0;
        std::int64_t at_us = 0;  // when it was read, from the server's start
        std::optional<std::int64_t> service_us{};
    };
    std::deque<LoggedRequest> request_log_;
    std::uint64_t requests_logged_ = 0;  // ever, so that `?after=` survives the log's limit
    std::vector<Fault> faults_;
    std::uint64_t next_fault_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Watcher>> watchers_;
    std::uint64_t next_watcher_ = 1;
};

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace kube_local
