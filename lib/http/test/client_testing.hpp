#pragma once
// Test helpers for HTTP clients: throwaway certificates made with OpenSSL, and a small scripted
// HTTP/1.1 server on 127.0.0.1 (port 0, plain or TLS, optionally requiring a client
// certificate) that records every request.
//
// The server runs blocking Beast I/O on its own threads, one per connection, so a test's own
// io_context never waits on it. Handlers may run on several threads at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace http::testing {

struct Pem {
    std::string cert;
    std::string key;
};

// A self-signed CA certificate and key (EC P-256), valid from an hour ago for two days.
Pem make_ca(const std::string& common_name);

// A certificate signed by `ca` with the given subject alternative names; a server certificate
// (serverAuth) unless `client` is set (clientAuth).
Pem issue_cert(const Pem& ca, const std::string& common_name, const std::vector<std::string>& dns_names,
               const std::vector<std::string>& ip_addresses, bool client = false);

struct FakeRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;   // without '?'
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string client_cert_cn;  // common name of the verified client certificate, if any

    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The body of a streamed (chunked) answer, fed by the test. Each push becomes one chunk.
class ChunkQueue {
public:
    void push(std::string chunk);
    // Ends the body with the last chunk.
    void finish();
    // Cuts the connection without ending the body.
    void cut();

    enum class Next { chunk, finish, cut, stopped };
    // Waits for the next item; `stopped` when the server shuts down.
    Next pop(std::string& out, const std::atomic<bool>& stopping);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> chunks_;
    std::optional<Next> end_;
};

struct FakeReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // When set, the body is sent chunked from this queue instead of `body`.
    std::shared_ptr<ChunkQueue> stream{};
    // Close the connection without answering.
    bool drop = false;
    // Answer with Connection: close and close afterwards.
    bool close = false;
    // Answer as if keeping the connection, then close it anyway (a server's idle timeout).
    bool hang_up = false;

    static FakeReply json(unsigned status, std::string body) {
        return FakeReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
    }
};

struct FakeServerOptions {
    std::optional<Pem> tls{};
    // Require and verify a client certificate signed by this CA.
    std::optional<std::string> client_ca_pem{};
};

class FakeServer {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    explicit FakeServer(Handler handler, FakeServerOptions options = {});
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string url() const;
    std::size_t connections() const { return connections_.load(); }
    // Waits until `n` connections have been closed by the server side; false after `timeout`.
    bool wait_closed(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<FakeRequest> requests() const;
    // Stops accepting, cuts every connection and joins the threads. Idempotent.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> connections_{0};
    bool tls_ = false;
};

}  // namespace http::testing
