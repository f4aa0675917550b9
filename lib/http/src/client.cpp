#include "http/client.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "client_url.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace std::string_view_literals;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t header_limit = 64 * 1024;
// Whole answers of a few kilobytes arrive in one read instead of a dozen (Beast reads no more
// than the buffer's spare capacity, at least 512 bytes).
constexpr std::size_t read_buffer_size = 64 * 1024;
// The first read of an answer takes its header and the start of its body; the rest of a longer
// body of declared length goes from the socket straight into the body's own memory (see
// AnswerParser::rest_of_body), not through the connection's buffer and a copy.
constexpr std::size_t first_read_size = 8 * 1024;

ClientError fail(ClientStep step, error_code code, std::string detail = {}) {
    ClientError e{step, code, std::move(detail), false};
    e.timed_out = code == beast::error::timeout;
    return e;
}

std::vector<Header> copy_headers(const bhttp::fields& fields) {
    std::vector<Header> out;
    for (const auto& f : fields) out.push_back({std::string(f.name_string()), std::string(f.value())});
    return out;
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (beast::iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

bool idempotent(bhttp::verb v) {
    using bhttp::verb;
    return v == verb::get || v == verb::head || v == verb::put || v == verb::delete_ || v == verb::options ||
           v == verb::trace;
}

// May go out again after a kept connection turned out closed before any answer.
bool replayable(const ClientRequest& r) { return r.replayable || idempotent(r.method); }

bool is_ip_address(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// One kept-alive connection: a plain or a TLS stream, and the read buffer that may hold bytes
// already received past the previous response.
struct Connection {
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
    beast::flat_buffer buffer;
    std::string key;
    Clock::time_point idle_since{};

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

    // A pooled connection that the server closed (or that has unexpected bytes pending) must
    // not carry a request that cannot be sent again; a non-blocking peek tells without
    // consuming anything. `peek` false: the request can be sent again, and the peek is left out.
    bool usable(bool peek) {
        auto& sock = lowest().socket();
        if (!sock.is_open() || buffer.size() != 0) return false;
        if (!peek) return true;
        char c;
        ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

namespace {

// One timer for a whole exchange: when the deadline passes it closes the socket, so whatever
// read or write is pending then (or comes later) fails. The stream's own per-operation expiry
// would arm and cancel a timer on every read, which cost more than the reads themselves.
class Watchdog {
public:
    Watchdog(Connection& conn, Clock::time_point deadline)
        : guard_(std::make_shared<Guard>()), timer_(conn.lowest().get_executor(), deadline) {
        guard_->conn = &conn;
        conn.lowest().expires_never();
        timer_.async_wait([g = guard_](error_code ec) {
            if (ec) return;
            std::lock_guard lock(g->mutex);
            if (!g->conn) return;  // the exchange ended just before the timer ran
            g->fired = true;
            error_code ignored;
            g->conn->lowest().socket().close(ignored);
        });
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        {
            std::lock_guard lock(guard_->mutex);
            guard_->conn = nullptr;
        }
        timer_.cancel();
    }

    // The error to report: a failure after the deadline closed the socket is a timeout.
    error_code reported(error_code ec) const {
        std::lock_guard lock(guard_->mutex);
        return ec && guard_->fired ? error_code(beast::error::timeout) : ec;
    }

private:
    struct Guard {
        std::mutex mutex;
        Connection* conn = nullptr;
        bool fired = false;
    };
    std::shared_ptr<Guard> guard_;
    asio::steady_timer timer_;
};

}  // namespace

namespace {
std::expected<std::unique_ptr<ssl::context>, ClientError> make_tls_context(const TlsOptions& t);
}  // namespace

struct Client::State {
    asio::any_io_executor executor;
    ClientOptions options;
    std::unique_ptr<ssl::context> tls;
    // The system store is read on first use: it costs tens of milliseconds and megabytes, and a
    // client that only speaks http:// never needs it.
    bool system_store = false;
    std::once_flag system_store_once;
    error_code system_store_error;
    std::optional<ClientError> tls_error;  // the context could not be made on first use
    std::atomic<std::uint64_t> opened{0};

    std::mutex mutex;
    std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle;

    // The origin of the last URL parsed, as written, and its parse: a client mostly talks to one
    // server (a kube client to nothing else), and its requests differ only in their targets.
    std::string origin_text;
    std::optional<Url> origin;

    std::expected<Url, std::string> url_of(std::string_view text) {
        const std::size_t n = origin_length(text);
        if (n != std::string_view::npos) {
            std::unique_lock lock(mutex);
            if (origin && text.substr(0, n) == origin_text) {
                Url url = *origin;
                lock.unlock();
                auto target = request_target(text, text.substr(n));
                if (!target) return std::unexpected(target.error());
                url.target = std::move(*target);
                return url;
            }
        }
        auto url = parse_url(text);
        if (url) {
            std::lock_guard lock(mutex);
            origin_text = std::string(text.substr(0, n));
            origin = *url;
        }
        return url;
    }

    // `resendable`: the request can be sent again when the connection turns out closed.
    std::unique_ptr<Connection> take(const std::string& key, bool resendable) {
        std::lock_guard lock(mutex);
        auto it = idle.find(key);
        if (it == idle.end()) return nullptr;
        auto now = Clock::now();
        while (!it->second.empty()) {
            auto conn = std::move(it->second.back());  // most recently used first
            it->second.pop_back();
            if (now - conn->idle_since <= options.idle_keep && conn->usable(!resendable)) return conn;
        }
        return nullptr;
    }

    void give_back(std::unique_ptr<Connection> conn) {
        if (!conn || options.max_idle_per_origin == 0) return;
        conn->idle_since = Clock::now();
        std::lock_guard lock(mutex);
        auto& q = idle[conn->key];
        q.push_back(std::move(conn));
        auto now = Clock::now();
        while (!q.empty() && (q.size() > options.max_idle_per_origin || now - q.front()->idle_since > options.idle_keep))
            q.pop_front();
    }
};

namespace {

asio::awaitable<std::expected<std::unique_ptr<Connection>, ClientError>> connect(Client::State& st, const Url& url,
                                                                                 Clock::time_point deadline) {
    // Sockets belong to the executor the client was made with, whoever awaits them.
    auto ex = st.executor;
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    auto addr = asio::ip::make_address(url.host, ec);
    if (!ec) {
        endpoints.emplace_back(addr, url.port);
    } else {
        // The resolver takes no deadline of its own: a timer cancels it.
        auto resolver = std::make_shared<tcp::resolver>(ex);
        asio::steady_timer timer(ex, deadline);
        timer.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](error_code e) {
            if (!e)
                if (auto r = weak.lock()) r->cancel();
        });
        auto [rec, results] = co_await resolver->async_resolve(url.host, std::to_string(url.port), tuple_awaitable);
        timer.cancel();
        if (rec) {
            auto e = fail(ClientStep::resolve, rec, url.host);
            e.timed_out = rec == asio::error::operation_aborted && Clock::now() >= deadline;
            co_return std::unexpected(e);
        }
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }

    auto conn = std::make_unique<Connection>();
    conn->key = url.origin_key;
    conn->buffer.reserve(read_buffer_size);
    conn->plain.emplace(ex);
    conn->plain->expires_at(deadline);
    auto [cec, ep] = co_await conn->plain->async_connect(endpoints, tuple_awaitable);
    if (cec) co_return std::unexpected(fail(ClientStep::connect, cec, url.authority));
    st.opened.fetch_add(1, std::memory_order_relaxed);
    conn->plain->socket().set_option(tcp::no_delay(true), ec);

    if (url.tls) {
        if (st.system_store) {
            std::call_once(st.system_store_once, [&st] {
                if (!st.tls) {
                    auto made = make_tls_context(st.options.tls);
                    if (!made) {
                        st.tls_error = made.error();
                        return;
                    }
                    st.tls = std::move(*made);
                }
                st.tls->set_default_verify_paths(st.system_store_error);
            });
            if (st.tls_error) co_return std::unexpected(*st.tls_error);
            if (st.system_store_error)
                co_return std::unexpected(fail(ClientStep::tls_setup, st.system_store_error, "system certificate store"));
        }
        conn->tls.emplace(std::move(*conn->plain), *st.tls);
        conn->plain.reset();
        const auto& opts = st.options.tls;
        std::string name = opts.server_name.value_or(url.host);
        SSL* handle = conn->tls->native_handle();
        if (!is_ip_address(name)) SSL_set_tlsext_host_name(handle, name.c_str());
        if (!opts.insecure_skip_verify) {
            X509_VERIFY_PARAM* param = SSL_get0_param(handle);
            int ok = is_ip_address(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                         : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
            if (ok != 1)
                co_return std::unexpected(fail(ClientStep::tls_setup, {}, "cannot verify against name " + name));
        }
        conn->lowest().expires_at(deadline);
        auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, tuple_awaitable);
        if (hec) {
            std::string detail = url.authority;
            long verify = SSL_get_verify_result(handle);
            if (verify != X509_V_OK) detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            co_return std::unexpected(fail(ClientStep::tls_handshake, hec, detail));
        }
    }
    co_return conn;
}

// A request as it goes on the wire: the head written out once (it is sent again as it stands if
// a stale pooled connection makes the client retry), and the body after it. How its answer is
// read stays in the ClientRequest it was made from.
struct WireRequest {
    std::string head;
    std::string body;

    std::array<asio::const_buffer, 2> buffers() const { return {asio::buffer(head), asio::buffer(body)}; }
};

// The client frames the message itself: Content-Length from the body (when it is not empty, and
// for the methods that always carry one), so a caller's own Content-Length or Transfer-Encoding
// header is not sent; it could only contradict the body.
std::expected<WireRequest, ClientError> build(const Client::State& st, ClientRequest& r, const Url& url) {
    if (r.method == bhttp::verb::unknown)
        return std::unexpected(fail(ClientStep::invalid_request, {}, "unknown method"));
    if (r.method == bhttp::verb::trace && !r.body.empty())
        return std::unexpected(fail(ClientStep::invalid_request, {}, "a TRACE request has no body"));
    WireRequest w;
    std::string& h = w.head;
    h.reserve(128 + url.target.size() + url.authority.size() + st.options.user_agent.size());
    h += bhttp::to_string(r.method);
    h += ' ';
    h += url.target;
    h += " HTTP/1.1\r\nHost: "sv;
    h += url.authority;
    h += "\r\n"sv;
    if (!st.options.user_agent.empty()) {
        h += "User-Agent: "sv;
        h += st.options.user_agent;
        h += "\r\n"sv;
    }
    for (const auto& header : r.headers) {
        if (auto bad = check_header(header.name, header.value))
            return std::unexpected(fail(ClientStep::invalid_request, {}, *bad));
        if (beast::iequals(header.name, "Content-Length") || beast::iequals(header.name, "Transfer-Encoding")) continue;
        h += header.name;
        h += ": "sv;
        h += header.value;
        h += "\r\n"sv;
    }
    const bool framed = !r.body.empty() || r.method == bhttp::verb::post || r.method == bhttp::verb::put ||
                        r.method == bhttp::verb::options;
    if (framed) {
        h += "Content-Length: "sv;
        h += std::to_string(r.body.size());
        h += "\r\n"sv;
    }
    h += "\r\n"sv;
    w.body = std::move(r.body);
    return w;
}

// An answer's parser that keeps what the caller gets and nothing else: the status, the header
// fields in the order received and the body. Beast's message parser filled a field container
// (a node per field) that was then copied out field by field.
class AnswerParser : public bhttp::basic_parser<false> {
public:
    unsigned status = 0;
    std::vector<Header> headers;
    std::string body;
    // A 2xx answer's body is read and dropped.
    bool discard_success_body = false;
    bool keep_headers = true;
    // Where the body goes (see ClientRequest::answer_storage); may be empty.
    const std::function<std::string()>* storage = nullptr;
    // Told the first bytes of the body (see ClientRequest::on_body_start); may be empty.
    const std::function<void(std::string_view)>* on_body_start = nullptr;

    // Tells on_body_start the body's first bytes, once there are some.
    void tell_body_start() {
        if (told_ || dropping_ || body.empty() || on_body_start == nullptr || !*on_body_start) return;
        told_ = true;
        (*on_body_start)(body);
    }

    // Once the header is read, the room in the body for what is left of a body of declared
    // length, to be read into it directly: the body is then complete, though the parser has
    // not seen its end. Absent for a body that is dropped, chunked or complete.
    std::optional<asio::mutable_buffer> rest_of_body() {
        if (dropping_ || !is_header_done() || is_done() || chunked()) return std::nullopt;
        const auto left = content_length_remaining();
        if (!left || *left == 0) return std::nullopt;
        const std::size_t at = body.size();
        // Within the room reserved when the body began. The bytes are the socket's to write: set
        // to zero first, a page's text would be written twice.
        body.resize_and_overwrite(at + static_cast<std::size_t>(*left), [](char*, std::size_t n) { return n; });
        return asio::buffer(body.data() + at, static_cast<std::size_t>(*left));
    }

private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, error_code&) override {
        status = static_cast<unsigned>(code);
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
        if (keep_headers) headers.push_back(Header{std::string(name), std::string(value)});
    }
    void on_header_impl(error_code&) override {}
    // The limit is the base parser's (body_limit): a longer declared length fails before this.
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        dropping_ = discard_success_body && status >= 200 && status < 300;
        if (!dropping_ && storage != nullptr && *storage) {
            body = (*storage)();
            body.clear();
        }
        // With room for the padding a JSON parser reads past the end (simdjson's, 64 bytes),
        // so that the body can be parsed where it lies.
        // Rounded up to whole pages of memory: the caller may hand in the text of an earlier
        // answer to read into, and an answer a few bytes longer than that one (list pages are
        // of about one size) would otherwise move it all to fresh memory.
        if (length && !dropping_) body.reserve((static_cast<std::size_t>(*length) + 64 + 4095) & ~std::size_t{4095});
    }
    std::size_t on_body_impl(beast::string_view piece, error_code&) override {
        if (!dropping_) body.append(piece.data(), piece.size());
        return piece.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code&) override {
        if (!dropping_) body.append(piece.data(), piece.size());
        return piece.size();
    }
    void on_finish_impl(error_code&) override {}

    bool dropping_ = false;
    bool told_ = false;
};

struct ExchangeResult {
    std::expected<ClientResponse, ClientError> response = std::unexpected(ClientError{});
    bool got_some = false;
    bool keep_alive = false;
};

// Feeds `parser` from the connection's buffer and from `s` until the message is complete, as
// Beast's own read loop does, minus its layers of composed operations; the rest of a long body
// of declared length is read straight into the body (first_read_size). (Waiting for the socket
// to be readable before the first read would save the read that fails with EAGAIN, but Asio
// re-arms an edge-triggered descriptor with epoll_ctl for every such wait, which costs more.)
template <typename Stream, typename Parser>
asio::awaitable<error_code> read_message(Stream& s, Connection& conn, Parser& parser) {
    error_code ec;
    while (!parser.is_done()) {
        if (conn.buffer.size() != 0) {
            const std::size_t used = parser.put(conn.buffer.data(), ec);
            conn.buffer.consume(used);
            if (ec == bhttp::error::need_more)
                ec = {};
            else if (ec)
                co_return ec;
            parser.tell_body_start();
            if (parser.is_done()) break;
            if (used != 0 && conn.buffer.size() != 0) continue;
        }
        if (auto rest = parser.rest_of_body()) {
            auto [rec, n] = co_await asio::async_read(s, *rest, tuple_awaitable);
            if (rec == asio::error::eof) co_return bhttp::error::partial_message;
            co_return rec;
        }
        const std::size_t size = beast::read_size(conn.buffer, parser.got_some() ? 65536 : first_read_size);
        if (size == 0) co_return bhttp::error::buffer_overflow;
        auto [rec, n] = co_await s.async_read_some(conn.buffer.prepare(size), tuple_awaitable);
        if (rec == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            parser.put_eof(ec);
            co_return ec;
        }
        if (rec) co_return rec;
        conn.buffer.commit(n);
    }
    co_return error_code{};
}

template <typename Stream>
asio::awaitable<ExchangeResult> exchange(Stream& s, Connection& conn, const WireRequest& req,
                                         Clock::time_point deadline, std::size_t limit, const ClientRequest& r) {
    ExchangeResult out{std::unexpected(ClientError{}), false, false};
    Watchdog watchdog(conn, deadline);
    auto [wec, wn] = co_await asio::async_write(s, req.buffers(), tuple_awaitable);
    if (wec) {
        out.response = std::unexpected(fail(ClientStep::write, watchdog.reported(wec)));
        co_return out;
    }
    AnswerParser parser;
    parser.storage = &r.answer_storage;
    parser.on_body_start = &r.on_body_start;
    parser.discard_success_body = r.discard_success_body;
    parser.keep_headers = r.keep_headers;
    parser.header_limit(header_limit);
    parser.body_limit(limit);
    parser.eager(true);
    if (r.method == bhttp::verb::head) parser.skip(true);
    auto read_ec = co_await read_message(s, conn, parser);
    auto rec = watchdog.reported(read_ec);
    out.got_some = parser.got_some();
    if (rec) {
        if (rec == bhttp::error::body_limit)
            out.response = std::unexpected(
                fail(ClientStep::body_too_large, rec, "limit " + std::to_string(limit) + " bytes"));
        else
            out.response = std::unexpected(fail(parser.is_header_done() ? ClientStep::read_body : ClientStep::read_header, rec));
        co_return out;
    }
    out.keep_alive = parser.keep_alive();
    out.response = ClientResponse{parser.status, std::move(parser.headers), std::move(parser.body)};
    co_return out;
}

}  // namespace

// --- public ---------------------------------------------------------------------------------

std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
    return find_header(headers, name);
}

std::string_view client_step_name(ClientStep step) {
    switch (step) {
    case ClientStep::invalid_request: return "invalid_request";
    case ClientStep::tls_setup: return "tls_setup";
    case ClientStep::resolve: return "resolve";
    case ClientStep::connect: return "connect";
    case ClientStep::tls_handshake: return "tls_handshake";
    case ClientStep::write: return "write";
    case ClientStep::read_header: return "read_header";
    case ClientStep::read_body: return "read_body";
    case ClientStep::body_too_large: return "body_too_large";
    }
    return "unknown";
}

std::string ClientError::text() const {
    std::string out = "http ";
    out += client_step_name(step);
    if (!detail.empty()) out += " " + detail;
    if (timed_out)
        out += ": timed out";
    else if (code)
        out += ": " + code.message();
    return out;
}

namespace {

// The TLS context for `t`, with its certificates and keys loaded (the system store is loaded on
// first use, see connect).
std::expected<std::unique_ptr<ssl::context>, ClientError> make_tls_context(const TlsOptions& t) {
    auto made = std::make_unique<ssl::context>(ssl::context::tls_client);
    auto& ctx = *made;
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    error_code ec;
    auto setup_error = [&](const std::string& what) { return std::unexpected(fail(ClientStep::tls_setup, ec, what)); };
    ctx.set_verify_mode(t.insecure_skip_verify ? ssl::verify_none : ssl::verify_peer, ec);
    if (t.ca_pem) {
        ctx.add_certificate_authority(asio::buffer(*t.ca_pem), ec);
        if (ec) return setup_error("certificate authority data");
    }
    if (t.ca_file) {
        ctx.load_verify_file(*t.ca_file, ec);
        if (ec) return setup_error("certificate authority file " + *t.ca_file);
    }
    bool has_cert = t.client_cert_pem || t.client_cert_file;
    bool has_key = t.client_key_pem || t.client_key_file;
    if (has_cert != has_key)
        return std::unexpected(fail(ClientStep::tls_setup, {},
                                    has_cert ? "client certificate given without its key"
                                             : "client key given without its certificate"));
    if (t.client_cert_pem) ctx.use_certificate_chain(asio::buffer(*t.client_cert_pem), ec);
    if (ec) return setup_error("client certificate data");
    if (t.client_cert_file) ctx.use_certificate_chain_file(*t.client_cert_file, ec);
    if (ec) return setup_error("client certificate file " + *t.client_cert_file);
    if (t.client_key_pem) ctx.use_private_key(asio::buffer(*t.client_key_pem), ssl::context::pem, ec);
    if (ec) return setup_error("client key data");
    if (t.client_key_file) ctx.use_private_key_file(*t.client_key_file, ssl::context::pem, ec);
    if (ec) return setup_error("client key file " + *t.client_key_file);
    if (has_cert && SSL_CTX_check_private_key(ctx.native_handle()) != 1)
        return std::unexpected(fail(ClientStep::tls_setup, {}, "client key does not match the client certificate"));
    return made;
}

bool has_tls_material(const TlsOptions& t) {
    return t.ca_pem || t.ca_file || t.client_cert_pem || t.client_cert_file || t.client_key_pem || t.client_key_file;
}

}  // namespace

std::expected<Client, ClientError> Client::create(asio::any_io_executor executor, ClientOptions options) {
    auto st = std::make_shared<State>();
    st->executor = std::move(executor);
    st->options = std::move(options);
    const auto& t = st->options.tls;
    st->system_store = !t.ca_pem && !t.ca_file;
    // Given certificates or keys are checked now, so that a bad one fails at start. Without any,
    // nothing can fail, and the context waits for the first https:// request: a client that
    // only speaks http:// never loads OpenSSL's tables (megabytes of memory).
    if (has_tls_material(t)) {
        auto made = make_tls_context(t);
        if (!made) return std::unexpected(made.error());
        st->tls = std::move(*made);
    }
    return Client(std::move(st));
}

asio::awaitable<std::expected<ClientResponse, ClientError>> Client::request(ClientRequest r) const {
    auto st = state_;
    auto url = st->url_of(r.url);
    if (!url) co_return std::unexpected(fail(ClientStep::invalid_request, {}, url.error()));
    auto req = build(*st, r, *url);
    if (!req) co_return std::unexpected(req.error());
    auto deadline = Clock::now() + r.timeout.value_or(st->options.timeout);
    auto limit = r.body_limit.value_or(st->options.body_limit);

    for (int attempt = 0;; ++attempt) {
        auto conn = attempt == 0 ? st->take(url->origin_key, replayable(r)) : nullptr;
        bool reused = conn != nullptr;
        if (!conn) {
            auto fresh = co_await connect(*st, *url, deadline);
            if (!fresh) co_return std::unexpected(fresh.error());
            conn = std::move(*fresh);
        }
        // No co_await inside ?: here: g++ 12 miscompiles the temporaries of that form.
        ExchangeResult result;
        if (conn->tls)
            result = co_await exchange(*conn->tls, *conn, *req, deadline, limit, r);
        else
            result = co_await exchange(conn->plain->socket(), *conn, *req, deadline, limit, r);
        if (result.response) {
            if (result.keep_alive) st->give_back(std::move(conn));
            co_return std::move(result.response);
        }
        const auto& e = result.response.error();
        bool stale = reused && !result.got_some && !e.timed_out &&
                     (e.step == ClientStep::write || e.step == ClientStep::read_header);
        if (stale && replayable(r)) continue;
        co_return std::move(result.response);
    }
}

asio::awaitable<std::expected<void, ClientError>> Client::open_idle(std::string text) const {
    auto st = state_;
    auto url = st->url_of(text);
    if (!url) co_return std::unexpected(fail(ClientStep::invalid_request, {}, url.error()));
    {
        std::lock_guard lock(st->mutex);
        auto it = st->idle.find(url->origin_key);
        if (it != st->idle.end() && !it->second.empty()) co_return std::expected<void, ClientError>{};
    }
    auto conn = co_await connect(*st, *url, Clock::now() + st->options.timeout);
    if (!conn) co_return std::unexpected(conn.error());
    st->give_back(std::move(*conn));
    co_return std::expected<void, ClientError>{};
}

std::uint64_t Client::connections_opened() const { return state_->opened.load(std::memory_order_relaxed); }

std::size_t Client::idle_connections() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& [key, q] : state_->idle) n += q.size();
    return n;
}

// --- streaming ------------------------------------------------------------------------------

struct ResponseStream::Impl {
    std::shared_ptr<Client::State> state;
    std::unique_ptr<Connection> conn;
    bhttp::response_parser<bhttp::buffer_body> parser;
    unsigned status = 0;
    std::vector<Header> headers;
    bool keep_alive = false;

    void finish() {
        if (conn && keep_alive && parser.is_done()) state->give_back(std::move(conn));
        conn.reset();
    }

    template <typename Stream>
    asio::awaitable<std::expected<std::string, ClientError>> read_piece(Stream& s, Clock::duration idle) {
        char buf[16 * 1024];
        for (;;) {
            parser.get().body().data = buf;
            parser.get().body().size = sizeof buf;
            parser.get().body().more = true;
            conn->lowest().expires_after(idle);
            auto [ec, n] = co_await bhttp::async_read_some(s, conn->buffer, parser, tuple_awaitable);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                conn.reset();
                co_return std::unexpected(fail(ClientStep::read_body, ec));
            }
            std::size_t got = sizeof buf - parser.get().body().size;
            if (got > 0) co_return std::string(buf, got);
            if (parser.is_done()) {
                finish();
                co_return std::string();
            }
        }
    }
};

ResponseStream::ResponseStream() = default;
ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

unsigned ResponseStream::status() const { return impl_ ? impl_->status : 0; }

const std::vector<Header>& ResponseStream::headers() const {
    static const std::vector<Header> none;
    return impl_ ? impl_->headers : none;
}

std::optional<std::string_view> ResponseStream::header(std::string_view name) const {
    return find_header(headers(), name);
}

bool ResponseStream::done() const { return !impl_ || impl_->parser.is_done(); }

void ResponseStream::close() {
    if (!impl_ || !impl_->conn) return;
    // A read may be pending on the connection: closing its socket ends that read, which then
    // drops the connection itself. Destroying the connection here would free the buffer the read
    // still writes into.
    impl_->keep_alive = false;
    error_code ignored;
    impl_->conn->lowest().socket().close(ignored);
}

asio::awaitable<std::expected<std::string, ClientError>> ResponseStream::read_some(Clock::duration idle_timeout) {
    if (!impl_) co_return std::unexpected(fail(ClientStep::read_body, asio::error::not_connected, "no stream"));
    if (impl_->parser.is_done()) {
        impl_->finish();
        co_return std::string();
    }
    if (!impl_->conn) co_return std::unexpected(fail(ClientStep::read_body, asio::error::not_connected, "stream closed"));
    auto& c = *impl_->conn;
    std::expected<std::string, ClientError> piece;
    if (c.tls)
        piece = co_await impl_->read_piece(*c.tls, idle_timeout);
    else
        piece = co_await impl_->read_piece(*c.plain, idle_timeout);
    co_return piece;
}

asio::awaitable<std::expected<std::string, ClientError>> ResponseStream::read_all(std::size_t limit,
                                                                                  Clock::duration timeout) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            close();
            auto e = fail(ClientStep::read_body, beast::error::timeout);
            co_return std::unexpected(e);
        }
        auto piece = co_await read_some(left);
        if (!piece) co_return std::unexpected(piece.error());
        if (out.size() + piece->size() > limit) {
            close();
            co_return std::unexpected(fail(ClientStep::body_too_large, bhttp::error::body_limit,
                                           "limit " + std::to_string(limit) + " bytes"));
        }
        out += *piece;
    }
    co_return out;
}

asio::awaitable<std::expected<ResponseStream, ClientError>> Client::open(ClientRequest r) const {
    auto st = state_;
    auto url = st->url_of(r.url);
    if (!url) co_return std::unexpected(fail(ClientStep::invalid_request, {}, url.error()));
    auto req = build(*st, r, *url);
    if (!req) co_return std::unexpected(req.error());
    auto deadline = Clock::now() + r.timeout.value_or(st->options.timeout);

    for (int attempt = 0;; ++attempt) {
        auto conn = attempt == 0 ? st->take(url->origin_key, replayable(r)) : nullptr;
        bool reused = conn != nullptr;
        if (!conn) {
            auto fresh = co_await connect(*st, *url, deadline);
            if (!fresh) co_return std::unexpected(fresh.error());
            conn = std::move(*fresh);
        }
        auto impl = std::make_unique<ResponseStream::Impl>();
        impl->state = st;
        impl->parser.header_limit(header_limit);
        impl->parser.body_limit(boost::none);  // each piece is bounded by the caller instead
        if (r.method == bhttp::verb::head) impl->parser.skip(true);
        error_code ec;
        std::size_t n = 0;
        ClientStep step = ClientStep::write;
        {
            Watchdog watchdog(*conn, deadline);
            if (conn->tls) {
                std::tie(ec, n) = co_await asio::async_write(*conn->tls, req->buffers(), tuple_awaitable);
                if (!ec) {
                    step = ClientStep::read_header;
                    std::tie(ec, n) =
                        co_await bhttp::async_read_header(*conn->tls, conn->buffer, impl->parser, tuple_awaitable);
                }
            } else {
                std::tie(ec, n) = co_await asio::async_write(conn->plain->socket(), req->buffers(), tuple_awaitable);
                if (!ec) {
                    step = ClientStep::read_header;
                    std::tie(ec, n) =
                        co_await bhttp::async_read_header(*conn->plain, conn->buffer, impl->parser, tuple_awaitable);
                }
            }
            ec = watchdog.reported(ec);
        }
        if (ec) {
            auto e = fail(step, ec);
            if (reused && !impl->parser.got_some() && !e.timed_out && replayable(r)) continue;
            co_return std::unexpected(e);
        }
        auto& msg = impl->parser.get();
        impl->status = msg.result_int();
        impl->headers = copy_headers(msg.base());
        impl->keep_alive = msg.keep_alive();
        impl->conn = std::move(conn);
        co_return ResponseStream(std::move(impl));
    }
}

}  // namespace http
