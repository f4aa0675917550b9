/*
 * Serves HTTP with coroutines on one io_context: an accept loop starts a session for each
 * connection, and a session answers one request before it reads the next. Paths under /_local/
 * control the server itself; other requests pass the injected faults and then reach the API, which
 * yields a finished reply or a watch plan. A watch takes over its connection: a store callback
 * queues lines, and a coroutine sends them as chunks until a deadline, a cut, an overflow or the
 * client ends it. Sessions share the log, faults and watcher table without a lock, so their
 * handlers must not run at the same time.
 */
#include "server.hpp"

#include <array>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "kube/core/json_io.hpp"
#include "log/log.hpp"

namespace kube_local {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

// Operations awaited with this return their error code as the first tuple element instead of
// throwing it.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative '*' matching with backtracking to the last star.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    // On a mismatch the last star swallows one more character and matching resumes after it. With
    // "a*bc" and "abbc", the first "b" matches, the second fails against "c", so `mark` moves from
    // 1 to 2 and "bc" then matches from there. The star test comes first, or a "*" in the text
    // would be taken as a literal match.
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left over match nothing, so "ab*" accepts "ab". An empty pattern accepts only empty
    // text, which is why the callers treat an empty pattern as "any" before they call.
    return p == pattern.size();
}

// The state of one open watch, shared by run_watch and the store callback. `signal` is a timer
// used as a wake-up: cancelling it ends the wait early. `cut` is set on request and `overflow` by
// a full queue; either one makes the stream close without its final chunk.
struct Server::Watcher {
    explicit Watcher(asio::any_io_executor ex) : signal(ex) {}
    std::string path;
    std::deque<std::shared_ptr<const std::string>> queue;  // watch lines, shared with other watchers
    asio::steady_timer signal;
    bool cut = false;
    bool overflow = false;
};

Server::Server(asio::io_context& io, Api& api, ServerOptions options)
    : io_(io), api_(api), options_(options), acceptor_(io) {}

Server::~Server() = default;

// Returns the address really bound, so a caller that asks for port 0 learns the port the system
// chose. The address option has to be set before bind to have an effect on it. Accepting starts
// once `io_` runs.
tcp::endpoint Server::listen(const tcp::endpoint& at) {
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    return acceptor_.local_endpoint();
}

asio::awaitable<void> Server::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow);
        if (ec) {
            // This is the error a pending accept gets when the acceptor is closed, and the only
            // one that ends the loop.
            if (ec == asio::error::operation_aborted) co_return;
            logging::warn("accept failed", {{"error", ec.message()}});
            continue;
        }
        // Small writes such as single watch lines go out at once instead of waiting for earlier
        // data to be acknowledged.
        socket.set_option(tcp::no_delay(true));
        // An exception that leaves a session arrives here, so it is logged and does not reach the
        // loop that runs `io_`.
        asio::co_spawn(io_, session(std::move(socket)), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                logging::error("session failed", {{"error", ex.what()}});
            }
        });
    }
}

std::uint64_t Server::log_request(HttpRequest&& request, const Target& target, int status,
                                  std::chrono::steady_clock::time_point read_at) {
    // The strings of `request` are moved into the entry, so the caller must not use them
    // afterwards; the path is copied because the session still needs it. The query is kept without
    // its question mark.
    auto q = request.target.find('?');
    LoggedRequest entry{std::move(request.method),
                        target.path,
                        q == std::string::npos ? std::string() : request.target.substr(q + 1),
                        std::move(request.content_type),
                        std::move(request.body),
                        status,
                        std::chrono::duration_cast<std::chrono::microseconds>(read_at - started_).count()};
    request_log_.push_back(std::move(entry));
    // This count never goes down, not even when entries are dropped, so a number handed out stays
    // the name of one request.
    ++requests_logged_;
    while (request_log_.size() > options_.request_log_limit) request_log_.pop_front();
    return requests_logged_;
}

void Server::note_service(std::uint64_t number, std::chrono::steady_clock::duration took) {
    // With 5 requests logged and 3 kept, `first` is 2 and the entries are numbers 3 to 5; number 4
    // then sits at index 4 - 2 - 1 = 1.
    const std::uint64_t first = requests_logged_ - request_log_.size();  // the number of the oldest, less one
    if (number <= first || number > requests_logged_) return;            // dropped from the log meanwhile
    request_log_[number - first - 1].service_us =
        std::chrono::duration_cast<std::chrono::microseconds>(took).count();
}

// The first fault in the order of adding that fits is taken. A positive count goes down by one for
// each hit and the fault is removed at zero; a negative count is left alone, so the fault stays
// until the list is cleared.
std::optional<Fault> Server::take_fault(const std::string& action, const std::string& method, const std::string& path) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->action != action) continue;
        if (!it->method.empty() && it->method != "*" && it->method != method) continue;
        if (!it->path.empty() && !glob_match(it->path, path)) continue;
        // Copied first, because the erase below destroys the element.
        Fault f = *it;
        if (it->count > 0 && --it->count == 0) faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

// Each path block returns for the methods it knows; another method falls through to the last line
// and is answered like an unknown path.
HttpReply Server::handle_local(const std::string& method, const Target& target, const std::string& body) {
    auto ok = [](const json& j) { return HttpReply{200, "application/json", kube::json_io::tree_text(j)}; };
    const std::string& path = target.path;
    if (path == "/_local/requests") {
        if (method == "GET") {
            // `?after=N`: only the requests logged after the first N (`total` counts them all).
            std::uint64_t after = 0;
            if (const std::string* a = target.param("after")) {
                auto [end, ec] = std::from_chars(a->data(), a->data() + a->size(), after);
                // The parse must use up the whole text, so "12x" is refused as well as an empty
                // value.
                if (ec != std::errc{} || end != a->data() + a->size())
                    return error_reply(bad_request("after must be a number"));
            }
            const std::uint64_t first = requests_logged_ - request_log_.size();
            // With 10 requests logged and 4 kept, `first` is 6: `after=8` starts at index 2, which
            // is request 9, while `after=3` starts at 0 because requests 4 to 6 are gone. A number
            // past the total gives an empty list.
            const std::size_t start = after > first ? after - first : 0;
            // Written out as it is read, with the text a tree of it would have (members sorted
            // by name): a tree would first copy every body the log holds, up to its limit.
            std::size_t room = 32;
            // An estimate only, with an eighth of the body added for escapes; a low guess costs a
            // reallocation, not a wrong answer.
            for (std::size_t i = start; i < request_log_.size(); ++i) {
                const LoggedRequest& r = request_log_[i];
                room += 128 + r.body.size() + r.body.size() / 8 + r.path.size() + r.query.size() + r.content_type.size();
            }
            std::string out;
            out.reserve(room);
            out += R"({"items":[)";
            const auto number = [&out](auto n) { out += std::to_string(n); };
            for (std::size_t i = start; i < request_log_.size(); ++i) {
                const LoggedRequest& r = request_log_[i];
                if (i != start) out += ',';
                out += R"({"atUs":)";
                number(r.at_us);
                out += R"(,"body":)";
                kube::json_io::append_string(out, r.body);
                out += R"(,"contentType":)";
                kube::json_io::append_string(out, r.content_type);
                out += R"(,"method":)";
                kube::json_io::append_string(out, r.method);
                out += R"(,"path":)";
                kube::json_io::append_string(out, r.path);
                out += R"(,"query":)";
                kube::json_io::append_string(out, r.query);
                // Left out until note_service has filled it in, as for a request that is still
                // being answered.
                if (r.service_us) {
                    out += R"(,"serviceUs":)";
                    number(*r.service_us);
                }
                out += R"(,"status":)";
                number(r.status);
                out += '}';
            }
            out += R"(],"total":)";
            number(requests_logged_);
            out += '}';
            return HttpReply{200, "application/json", std::move(out)};
        }
        if (method == "DELETE") {
            // The running total is kept, so `after` values a client holds stay valid, and
            // note_service sees a cleared entry as dropped.
            request_log_.clear();
            return ok({{"cleared", true}});
        }
    }
    if (path == "/_local/faults") {
        if (method == "GET") {
            json items = json::array();
            for (const auto& f : faults_)
                items.push_back({{"id", f.id}, {"action", f.action}, {"method", f.method}, {"path", f.path},
                                 {"count", f.count}, {"status", f.status}});
            return ok({{"items", items}});
        }
        if (method == "DELETE") {
            faults_.clear();
            return ok({{"cleared", true}});
        }
        if (method == "POST") {
            // With exceptions off, broken JSON yields a discarded value, which is not an object,
            // so one test covers both cases.
            json j = json::parse(body, nullptr, false);
            if (!j.is_object()) return error_reply(bad_request("a fault must be a JSON object"));
            Fault f;
            try {
                // value() falls back to the default when a member is missing, but throws when its
                // type does not fit; the catch turns that into a 400.
                f.action = j.value("action", std::string("fail"));
                f.method = j.value("method", std::string());
                f.path = j.value("path", std::string());
                f.count = j.value("count", 1L);
                f.status = j.value("status", 500);
                // The default depends on the status, so the status has to be read first.
                f.reason = j.value("reason", std::string(f.status == 500 ? "InternalError" : "Injected"));
                f.message = j.value("message", std::string("injected fault"));
                f.delay = std::chrono::milliseconds(j.value("delayMs", 0L));
                if (j.contains("retryAfterSeconds")) f.retry_after_seconds = j["retryAfterSeconds"].get<int>();
            } catch (const json::exception& e) {
                return error_reply(bad_request(std::string("malformed fault: ") + e.what()));
            }
            if (f.action != "fail" && f.action != "delay" && f.action != "gone")
                return error_reply(bad_request("action must be fail, delay or gone"));
            if (f.action == "fail" && (f.status < 400 || f.status > 599))
                return error_reply(bad_request("status must be between 400 and 599"));
            if (f.action == "delay" && f.delay.count() <= 0)
                return error_reply(bad_request("a delay needs a positive delayMs"));
            // take_fault counts down only positive counts, so 0 would act as "no end"; a negative
            // count is the accepted way to ask for that.
            if (f.count == 0) return error_reply(bad_request("count must not be 0"));
            // Numbered after the checks, so a refused fault uses up no id.
            f.id = next_fault_++;
            faults_.push_back(f);
            return ok({{"id", f.id}});
        }
    }
    if (path == "/_local/watches") {
        if (method == "GET") {
            json paths = json::array();
            for (const auto& [id, w] : watchers_) paths.push_back(w->path);
            // A watch that has been cut is still listed until its coroutine has run to its end and
            // removed the entry.
            return ok({{"open", watchers_.size()}, {"paths", paths}});
        }
    }
    if (path == "/_local/watches/cut" && method == "POST") {
        std::string pattern;
        if (!body.empty()) {
            json j = json::parse(body, nullptr, false);
            if (!j.is_object()) return error_reply(bad_request("the body must be a JSON object"));
            pattern = j.value("path", std::string());
        }
        int cut = 0;
        for (auto& [id, w] : watchers_) {
            // No pattern means all watches.
            if (!pattern.empty() && !glob_match(pattern, w->path)) continue;
            if (w->cut) continue;
            w->cut = true;
            // This only wakes the stream coroutine, which sees `cut`, closes the socket and later
            // removes the entry; the map does not change during this loop.
            w->signal.cancel();
            ++cut;
        }
        return ok({{"cut", cut}});
    }
    return error_reply(not_served());
}

// A request the API could not finish answers 500 with the reason, as a server answers a request
// whose handler failed; the connection stays usable and nothing is half-written.
Outcome Server::handle_guarded(const HttpRequest& request, const Target& target) {
    try {
        return api_.handle(request, target);
    } catch (const std::exception& e) {
        logging::error("request failed", {{"method", request.method}, {"target", request.target}, {"error", e.what()}});
        return error_reply(generic(500, "InternalError", std::string("Internal error occurred: ") + e.what()));
    }
}

namespace {

// The head of an answer with a body of `length` bytes, as Beast's serializer writes it for the
// fields set here, written out directly: its serializer walks views of buffer sequences for
// every answer and cost more than the request's parsing.
std::string answer_head(int status, unsigned version, std::string_view content_type, std::size_t length,
                        bool keep_alive) {
    using namespace std::string_view_literals;  // lengths known here, not counted at each append
    std::string head;
    head.reserve(160);
    // Versions are in Beast's form, ten times the major number plus the minor: 10 for HTTP/1.0 and
    // 11 for HTTP/1.1.
    head += version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
    // A 64-bit number has at most 20 decimal digits, so to_chars has room enough here and its
    // error code needs no test.
    char digits[24];
    head.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, status).ptr - digits));
    head += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head.append(reason.data(), reason.size());
    head += "\r\nContent-Type: "sv;
    head += content_type;
    head += "\r\nCache-Control: no-cache, private\r\n"sv;
    if (status == 429) head += "Retry-After: 1\r\n"sv;
    head += "Content-Length: "sv;
    head.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, length).ptr - digits));
    head += "\r\n"sv;
    // The header is written only where the wish differs from the version's default: 1.0 closes
    // after an answer, 1.1 stays open.
    if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n"sv;
    if (version != 10 && !keep_alive) head += "Connection: close\r\n"sv;
    head += "\r\n"sv;
    return head;
}

// Writes what the socket takes now, without waiting (its descriptor is non-blocking); answers
// the bytes written. An answer or a watch chunk of a few kilobytes nearly always fits in the
// send buffer whole, and an asynchronous write costs an operation, its deadline timer and a
// round through the scheduler before the coroutine goes on.
template <typename Buffers>
std::size_t write_now(tcp::socket& socket, const Buffers& buffers) {
    beast::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return 0;
    const std::size_t n = socket.write_some(buffers, ec);
    // An error counts as nothing sent, whether the send buffer is full or the connection broken.
    // The caller goes on to an asynchronous write, which waits in the first case and reports the
    // failure in the second.
    return ec ? 0 : n;
}

// Answers false when the bytes did not all go out, and the session then ends the connection. Both
// strings are held by reference and must live until this has been awaited.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, const std::string& head, const std::string& body) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    const std::size_t sent = write_now(stream.socket(), buffers);
    if (sent == head.size() + body.size()) co_return true;
    // The rest waits for room in the send buffer, within the deadline.
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
    // Skips what is already sent, across both buffers: with a head of 150 bytes and 200 sent, the
    // rest starts at byte 50 of the body.
    rest.consume(sent);
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await asio::async_write(stream, rest, use_nothrow);
    co_return !ec;
}

// Reads a request into what the API takes: the method, the target, the three headers it looks
// at and the body. Beast's own parser files every header of every request in a container of
// nodes made one by one, and each was then looked up in it by name.
class RequestReader final : public http::basic_parser<true> {
public:
    HttpRequest request;
    unsigned version = 11;

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                         beast::error_code&) override {
        // The views are valid only during this call, so the text is copied.
        request.method.assign(method.data(), method.size());
        request.target.assign(target.data(), target.size());
        version = static_cast<unsigned>(v);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field name, beast::string_view, beast::string_view value, beast::error_code&) override {
        // A header sent twice counts by its first value, as a lookup by name finds it.
        const auto keep = [&value](std::string& into, bool& seen) {
            if (seen) return;
            seen = true;
            into.assign(value.data(), value.size());
        };
        switch (name) {
        case http::field::content_type: keep(request.content_type, seen_content_type_); break;
        case http::field::accept: keep(request.accept, seen_accept_); break;
        case http::field::user_agent: keep(request.user_agent, seen_user_agent_); break;
        default: break;
        }
    }
    void on_header_impl(beast::error_code&) override {}
    // A chunked body comes without a length; its string then grows as on_chunk_body_impl appends
    // the pieces.
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
        // The parser has held the length to its body limit already.
        if (length) request.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
        request.body.append(data.data(), data.size());
        // The return value tells the parser how many bytes were taken; a smaller one would leave
        // the remainder to be offered again.
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
        request.body.append(data.data(), data.size());
        return data.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    // Flags are needed because an empty first value must count too; testing the string for
    // emptiness would let a second header replace it.
    bool seen_content_type_ = false;
    bool seen_accept_ = false;
    bool seen_user_agent_ = false;
};

// A chunk of `size` bytes: its head, with room for the bytes and the line end after them.
std::string chunk_start(std::size_t size) {
    // Room for 16 hex digits, the line end and the closing null, 19 characters in all. A size of
    // 26 gives "1a" and the line end.
    char head[20];
    const int len = std::snprintf(head, sizeof head, "%zx\r\n", size);
    std::string out;
    out.reserve(static_cast<std::size_t>(len) + size + 2);
    out.append(head, static_cast<std::size_t>(len));
    return out;
}

// The data must not be empty: a chunk of size zero is what ends a chunked body.
std::string chunk(std::string_view data) {
    std::string out = chunk_start(data.size());
    out += data;
    out += "\r\n";
    return out;
}

// The queued watch lines as one chunk, each copied once, into it; the queue is left empty.
std::string chunk(std::deque<std::shared_ptr<const std::string>>& queue) {
    // The size is summed first because it stands before the bytes. The queue must hold something,
    // for the same reason as above.
    std::size_t size = 0;
    for (const auto& line : queue) size += line->size();
    std::string out = chunk_start(size);
    for (const auto& line : queue) out += *line;
    queue.clear();
    out += "\r\n";
    return out;
}

}  // namespace

asio::awaitable<void> Server::session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, since one read can also bring in the start of the next request.
    beast::flat_buffer buffer;
    // Beast reads as much as the buffer has room for, and a new one has 512 bytes: a body of a
    // few kilobytes took a read call per half kilobyte.
    buffer.reserve(64 * 1024);
    for (;;) {
        // A parser handles a single message, so each request gets a new one.
        RequestReader parser;
        parser.body_limit(64 * 1024 * 1024);
        parser.header_limit(64 * 1024);
        // This limit covers both the idle time before a request and the reading of it.
        stream.expires_after(std::chrono::minutes(10));
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
        if (ec) {
            // A client that left or stayed idle too long gets no answer. Other errors get a 400
            // and the connection closes, because after a malformed request it is unknown where the
            // next one would start.
            if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
                ec != asio::error::connection_reset) {
                const std::string body =
                    kube::json_io::tree_text(bad_request("malformed HTTP request: " + ec.message()).status());
                const std::string head = answer_head(400, 11, "application/json", body.size(), false);
                co_await write_answer(stream, head, body);
            }
            break;
        }
        // Taken once the request is complete, so the service time leaves out the wait for the
        // client.
        const auto read_at = std::chrono::steady_clock::now();
        const bool keep_alive = parser.keep_alive();
        const unsigned version = parser.version;
        HttpRequest request = std::move(parser.request);
        Target target = parse_target(request.target);
        logging::debug("request", {{"method", request.method}, {"target", request.target}});

        HttpReply reply;
        std::optional<WatchPlan> watch;
        // Stays empty for /_local/ paths, so reading the log does not add to it.
        std::optional<std::uint64_t> logged;
        bool gone = false;
        if (target.path.starts_with("/_local/")) {
            reply = handle_local(request.method, target, request.body);
        } else {
            // The delay comes before the failure, so one request can meet both. The timer suspends
            // this session alone; others go on meanwhile.
            if (auto d = take_fault("delay", request.method, target.path)) {
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(d->delay);
                co_await t.async_wait(use_nothrow);
            }
            if (auto f = take_fault("fail", request.method, target.path)) {
                ApiError err = generic(f->status, f->reason, f->message);
                if (f->retry_after_seconds) err.details = {{"retryAfterSeconds", *f->retry_after_seconds}};
                reply = error_reply(err);
            } else {
                Outcome outcome = handle_guarded(request, target);
                if (auto* plan = std::get_if<WatchPlan>(&outcome)) {
                    watch = std::move(*plan);
                    // Looked up only once there is a plan, so ordinary requests do not use up a
                    // "gone" fault. The logged status is 200 even then, since the error travels as
                    // an event inside the stream.
                    gone = take_fault("gone", request.method, target.path).has_value();
                    reply.status = 200;
                } else {
                    reply = std::move(std::get<HttpReply>(outcome));
                }
            }
            // Logged before the answer is written, so a client that has its answer can already
            // find the request in the log. From here on only `target` may be used.
            logged = log_request(std::move(request), target, reply.status, read_at);
        }

        if (watch) {
            // For a watch the service time ends here, before streaming, and so does not grow with
            // the life of the watch.
            if (logged) note_service(*logged, std::chrono::steady_clock::now() - read_at);
            // run_watch works on the bare socket and keeps deadlines of its own.
            stream.expires_never();
            co_await run_watch(stream.socket(), std::move(*watch), target.path, gone);
            break;
        }
        // No answer here is a 1xx, 204 or 304, whose heads would carry no length.
        const std::string head =
            answer_head(reply.status, version, reply.content_type, reply.body.size(), keep_alive);
        const bool written = co_await write_answer(stream, head, reply.body);
        if (logged) note_service(*logged, std::chrono::steady_clock::now() - read_at);
        if (!written) break;
        if (!keep_alive) break;
    }
    beast::error_code ignored;
    // The error is ignored because the client may be gone or the watch may have closed the socket
    // already.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// First settles the cases that end with a single ERROR event, then subscribes, queues the initial
// events, registers the watcher and streams. Those early returns come before registration, so they
// leave nothing to undo.
asio::awaitable<void> Server::run_watch(tcp::socket& socket, WatchPlan plan, std::string path, bool gone) {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<Watcher>(ex);
    w->path = path;
    // Takes the data by value, so it lives in this coroutine's frame while the write is pending.
    auto write_all = [&](std::string data) -> asio::awaitable<bool> {
        const std::size_t sent = write_now(socket, asio::buffer(data));
        if (sent == data.size()) co_return true;
        asio::steady_timer deadline(ex);
        deadline.expires_after(std::chrono::seconds(30));
        // The first of the two to finish cancels the other. Index 0 means the write finished; its
        // tuple then holds the error code that decides the result.
        auto result = co_await (asio::async_write(socket, asio::buffer(data) + sent, use_nothrow) ||
                                deadline.async_wait(use_nothrow));
        if (result.index() != 0) co_return false;
        co_return !std::get<0>(std::get<0>(result));
    };
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-cache, private\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    auto finish_with_error = [&](const ApiError& err) -> asio::awaitable<void> {
        // A whole response in one write: head, one chunk with the event, and the empty chunk that
        // ends the body.
        co_await write_all(head + chunk(watch_line("ERROR", err.status())) + "0\r\n\r\n");
    };
    if (gone) {
        co_await finish_with_error(
            expired("too old resource version: " + std::to_string(plan.from.value_or(0)) + " (" +
                    std::to_string(api_.store().resource_version()) + ")"));
        co_return;
    }
    // The store holds the callback, which must not keep the watcher alive; once run_watch has
    // returned, lock() gives null and events are ignored.
    std::weak_ptr<Watcher> weak = w;
    auto filter = plan.filter;
    std::size_t limit = options_.watch_queue_limit;
    auto opened = api_.store().open_watch(plan.filter, plan.from, [weak, filter, limit](const EventPtr& event) {
        auto watcher = weak.lock();
        if (!watcher || watcher->overflow) return;
        // The filter decides what the event means for this watch: nothing, the event's own type or
        // another one. Only an unchanged type can use the line shared between watchers; otherwise
        // a line is built for this watch alone.
        auto type = filter.view(*event);
        if (!type) return;
        if (watcher->queue.size() >= limit) {
            // A client too slow to keep up loses the whole stream rather than one line, since it
            // could not notice a gap.
            watcher->overflow = true;
        } else {
            watcher->queue.push_back(*type == event->type
                                         ? event->line()
                                         : std::make_shared<const std::string>(watch_line(*type, *event->object)));
        }
        // With no wait pending this does nothing, and nothing is lost: the stream loop looks at
        // the queue again before it waits.
        watcher->signal.cancel();
    });
    // From the opening to the end of the queue filling below there is no co_await on the good
    // path, so no other coroutine on this thread can put a live event ahead of the initial ones.
    if (!opened) {
        co_await finish_with_error(opened.error());
        co_return;
    }
    // Lines of their own: one cached in a history event would stay as long as the event does.
    for (auto& [type, event] : opened->initial)
        w->queue.push_back(std::make_shared<const std::string>(watch_line(type, *event->object)));
    auto id = next_watcher_++;
    watchers_[id] = w;
    auto subscription = opened->subscription;

    auto stream_events = [&]() -> asio::awaitable<void> {
        if (!co_await write_all(head)) co_return;
        auto now = std::chrono::steady_clock::now();
        // A timeout of zero or less counts as none given, and the configured one applies.
        auto timeout = plan.timeout_seconds && *plan.timeout_seconds > 0 ? std::chrono::seconds(*plan.timeout_seconds)
                                                                         : options_.watch_timeout;
        auto deadline = now + timeout;
        auto next_bookmark = now + options_.bookmark_interval;
        for (;;) {
            // Tested before the queue, so lines still waiting are dropped. Closing without the
            // empty chunk makes the client see a broken stream, not a regular end.
            if (w->cut || w->overflow) {
                beast::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return;
            }
            if (!w->queue.empty()) {
                std::string data = chunk(w->queue);
                if (!co_await write_all(std::move(data))) co_return;
                // The write may have suspended, so the flags and the queue are looked at afresh
                // before anything else.
                continue;
            }
            now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                // The regular end: the empty chunk completes the body, and queued lines have gone
                // out before it.
                co_await write_all("0\r\n\r\n");
                co_return;
            }
            // Reached only with an empty queue, and nothing suspends before the version is read.
            // The bookmark therefore does not run ahead of lines that still wait to be sent.
            if (plan.bookmarks && now >= next_bookmark) {
                json bookmark = {{"kind", plan.kind},
                                 {"apiVersion", plan.api_version},
                                 {"metadata", {{"resourceVersion", std::to_string(api_.store().resource_version())}}}};
                if (!co_await write_all(chunk(watch_line("BOOKMARK", bookmark)))) co_return;
                next_bookmark = now + options_.bookmark_interval;
                continue;
            }
            // Sleeps until the next thing due, or until a new event or a cut cancels the timer.
            // The wait's result does not matter, because the loop tests every condition again.
            w->signal.expires_at(plan.bookmarks ? std::min(deadline, next_bookmark) : deadline);
            auto [ec] = co_await w->signal.async_wait(use_nothrow);
            (void)ec;
        }
    };
    // A client that goes away is noticed at once, not at the next write.
    auto wait_closed = [&]() -> asio::awaitable<void> {
        // What the client sends during a watch is thrown away; the read is there for its error,
        // which includes the end of the stream.
        char sink[512];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_nothrow);
            if (ec) co_return;
        }
    };
    // Whichever side ends first cancels the other, and both have finished when this returns, so
    // neither still uses the locals they hold by reference.
    co_await (stream_events() || wait_closed());
    // The subscription ends before the table lets go of the watcher; `w` keeps it alive until the
    // return.
    api_.store().unsubscribe(subscription);
    watchers_.erase(id);
}

}  // namespace kube_local
