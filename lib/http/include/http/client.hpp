#pragma once
// A generic HTTP/1.1 client over TCP or TLS, for the cluster client and the OIDC client.
//
//   auto client = http::Client::create(executor, {.tls = {.ca_pem = ca}});
//   http::ClientRequest req{.method = verb::get, .url = "https://10.0.0.1:6443/version"};
//   auto r = co_await client->request(std::move(req));
//   if (!r) logging::warn("request failed", {{"error", r.error().text()}});
//
// Flow: one request at a time per connection. Connections are kept alive and reused per origin
// (scheme, host, port): a small pool keeps up to `max_idle_per_origin` idle connections for
// `idle_keep`; one found closed by the server is dropped before use, and an idempotent request
// (GET, HEAD, PUT, DELETE, OPTIONS) that fails on a reused connection before any answer arrived
// is sent once more on a fresh one. Nothing else is retried.
//
// Guarantees: every request has one deadline for the whole exchange (resolve, connect, TLS
// handshake, write, read); a response body larger than its limit is an error, never a large
// allocation. TLS verifies the server against the configured CAs (the system store when none is
// given) and the URL's host name or IP address (or `server_name`), sending SNI for names;
// verification is off only with `insecure_skip_verify`. Failures are values that say which step
// failed; no exception leaves this module.
//
// `open` is the streaming form for long-lived responses (watches): it returns once the status
// line and headers are read, and the body is then read piece by piece, each read bounded by an
// idle timeout, so a silent connection counts as dead.
//
// The handle is a shared pointer: copies are cheap and share the pool and the TLS settings. It
// may be used from several coroutines (and threads) at once. Sockets are opened on the executor
// given to `create`, which must outlive every request.
//
// Caveat (g++ 12): a braced temporary in a co_await expression, `co_await c.request({.url = u})`,
// is destroyed twice by that compiler. Build the request in a named variable (or return it from
// a function) and pass that.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

namespace http {

struct TlsOptions {
    // Trusted CAs: PEM text and/or a PEM file. When neither is given, the system store is used.
    std::optional<std::string> ca_pem{};
    std::optional<std::string> ca_file{};
    // A client certificate (chain) and its private key, as PEM text or files.
    std::optional<std::string> client_cert_pem{};
    std::optional<std::string> client_cert_file{};
    std::optional<std::string> client_key_pem{};
    std::optional<std::string> client_key_file{};
    // The name to verify the server's certificate against and send as SNI, instead of the URL's
    // host (kubeconfig `tls-server-name`).
    std::optional<std::string> server_name{};
    // Accept any server certificate. Only when explicitly asked for.
    bool insecure_skip_verify = false;
};

struct ClientOptions {
    TlsOptions tls{};
    std::size_t max_idle_per_origin = 4;
    std::chrono::steady_clock::duration idle_keep = std::chrono::seconds(90);
    // Defaults for requests that do not set their own.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
    std::size_t body_limit = 16 * 1024 * 1024;
    std::string user_agent = "irc-hosting";
};

struct Header {
    std::string name;
    std::string value;
};

struct ClientRequest {
    boost::beast::http::verb method = boost::beast::http::verb::get;
    // Absolute http:// or https:// URL; the path and query are sent as they stand.
    std::string url{};
    std::vector<Header> headers{};
    // Sent with Content-Length when non-empty or when the method usually has a body.
    std::string body{};
    // The deadline of the whole exchange (for `open`: until the headers are read).
    std::optional<std::chrono::steady_clock::duration> timeout{};
    std::optional<std::size_t> body_limit{};
    // The body of a 2xx answer is read to its end (the connection stays usable) and dropped;
    // other answers keep theirs. For writes whose answer the caller does not use.
    bool discard_success_body = false;
    // The answer's header fields are read but not kept (ClientResponse::headers stays empty),
    // for a caller that reads only the status and the body.
    bool keep_headers = true;
    // Sending the request twice does what sending it once does (a server-side apply), though
    // its method is not idempotent. Such requests, and those of idempotent methods, go out on a
    // kept connection without the check that it is still open (a system call each): when the
    // server closed it meanwhile, they are sent again on a new one. Others are never sent twice.
    bool replayable = false;
    // Storage for the answer's body: the string it is read into (emptied first), asked for when
    // the body starts, so that a caller that reads one large answer after another (the pages of
    // a list) writes each into memory it has written before (fresh memory costs a page fault per
    // 4 KiB), and can hand in the text of an answer it finished with while this one was on its
    // way. Without it the body goes into a new string.
    std::function<std::string()> answer_storage{};
    // Called once with the first bytes of the body, as soon as they are read and before the rest
    // is waited for: a caller that finds in them what it needs next (a list page's continue
    // token, which comes before its items) can act on it while the rest comes. Not called for a
    // body that is dropped or empty; a request sent again on a new connection may call it again.
    std::function<void(std::string_view)> on_body_start{};
};

struct ClientResponse {
    unsigned status = 0;
    std::vector<Header> headers{};
    std::string body{};

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// The step of an exchange that failed.
enum class ClientStep {
    invalid_request,  // bad URL, header or method
    tls_setup,        // CA or client certificate could not be loaded
    resolve,
    connect,
    tls_handshake,  // includes certificate verification
    write,
    read_header,
    read_body,
    body_too_large,
};

std::string_view client_step_name(ClientStep step);

struct ClientError {
    ClientStep step = ClientStep::invalid_request;
    boost::system::error_code code{};
    // What was being done, e.g. "127.0.0.1:6443" or "ca file /x: no such file".
    std::string detail{};
    bool timed_out = false;

    // "http connect 127.0.0.1:6443: Connection refused", "http read_header: timed out".
    std::string text() const;
};

// A response whose body is read incrementally. Move-only. Destroying it before the body ended
// closes the connection; a body read to its end returns the connection to the pool.
class ResponseStream {
public:
    ResponseStream();
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    unsigned status() const;
    const std::vector<Header>& headers() const;
    std::optional<std::string_view> header(std::string_view name) const;

    // The next piece of the body, waiting at most `idle_timeout` for bytes to arrive. An empty
    // string means the body has ended (`done()` is then true).
    boost::asio::awaitable<std::expected<std::string, ClientError>> read_some(
        std::chrono::steady_clock::duration idle_timeout);
    // The rest of the body (for error answers), up to `limit` bytes, within `timeout`.
    boost::asio::awaitable<std::expected<std::string, ClientError>> read_all(
        std::size_t limit, std::chrono::steady_clock::duration timeout);
    bool done() const;
    // Closes the connection at once; further reads fail.
    void close();

    struct Impl;
    explicit ResponseStream(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

class Client {
public:
    // Builds the TLS settings once; fails with step tls_setup when a CA or client certificate
    // cannot be read.
    static std::expected<Client, ClientError> create(boost::asio::any_io_executor executor,
                                                     ClientOptions options = {});

    boost::asio::awaitable<std::expected<ClientResponse, ClientError>> request(ClientRequest request) const;
    boost::asio::awaitable<std::expected<ResponseStream, ClientError>> open(ClientRequest request) const;
    // Opens a connection to the origin of `url` and keeps it idle, for a request that will go
    // out while another is in flight (the next page of a list, asked for ahead), so that it
    // need not connect first; nothing when a connection to that origin is idle already.
    boost::asio::awaitable<std::expected<void, ClientError>> open_idle(std::string url) const;

    // For tests and metrics: connections opened so far, and idle ones in the pool now.
    std::uint64_t connections_opened() const;
    std::size_t idle_connections() const;

    struct State;

private:
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace http
