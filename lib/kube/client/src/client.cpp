/*
 * Sends requests to a Kubernetes API server over HTTP and turns each answer into JSON, text or an
 * Error value. DynamicApi methods check the name or namespace where one is needed and fill a
 * Client::Request; the Client send methods hand it to `exchange`, which adds the token, sends,
 * records the outcome and sorts the status into answer or error. Watches take another path:
 * open_watch gives a RawWatch, which collects stream pieces in a buffer and cuts events out of it.
 * All of them share one Client::State holding the settings, the HTTP client and the cached token.
 * A cut event must be parsed before it is consumed, since the parser reads straight from the
 * buffer.
 */
#include "kube/client/client.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/beast/http/verb.hpp>

#include "kube/core/json_parse.hpp"
#include "kube/core/text_scan.hpp"
#include "kube/core/patch.hpp"
#include "kube/core/path.hpp"

namespace kube {

namespace asio = boost::asio;
using boost::beast::http::verb;
using Clock = std::chrono::steady_clock;

namespace {

// The bearer token, from the settings or from a file that is read again whenever it changes
// (projected service account tokens are rotated in place) and at least once a minute.
class TokenSource {
public:
    TokenSource(std::optional<std::string> token, std::optional<std::string> file)
        : token_(std::move(token)), file_(std::move(file)) {}

    // Gives the token to send now, or an empty optional when neither a token nor a file is set.
    // When a file is set the fixed token is ignored. The result is a copy, so the caller may use
    // it after the lock is released.
    std::expected<std::optional<std::string>, Error> current() {
        if (!file_) return token_;
        std::lock_guard lock(mutex_);
        std::error_code ec;
        // Taken before the file is read: if the file is replaced in between, the older time is
        // stored with the newer text, and the next call sees a difference and reads once more. The
        // other order could pair an old token with the new time.
        auto mtime = std::filesystem::last_write_time(*file_, ec);
        auto now = Clock::now();
        // An unchanged file read 59 seconds ago is served from the cache; at 61 seconds it is read
        // again even with the same modification time. A failed time lookup also counts as stale,
        // so the open below decides whether the file is really gone.
        bool stale = !cached_ || ec || mtime != mtime_ || now - read_at_ > std::chrono::minutes(1);
        if (stale) {
            std::ifstream in(*file_, std::ios::binary);
            if (in) {
                std::ostringstream ss;
                ss << in.rdbuf();
                std::string t = ss.str();
                while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
                // An empty file is treated like an unreadable one. The stored times stay as they
                // were, so whatever made the token stale still holds and the next call tries
                // again.
                if (!t.empty()) {
                    cached_ = std::move(t);
                    mtime_ = mtime;
                    read_at_ = now;
                }
            }
            // A file that is briefly missing while it is being replaced keeps the last token.
            if (!cached_) return std::unexpected(Error::config_failure("cannot read token file " + *file_));
        }
        return cached_;
    }

    // After a 401 the next request reads the file again.
    void invalidate() {
        // Clears the times but keeps `cached_`, so if the next read fails the old token is still
        // sent instead of the request failing with a configuration error.
        std::lock_guard lock(mutex_);
        read_at_ = {};
        mtime_ = {};
    }

private:
    std::optional<std::string> token_;
    std::optional<std::string> file_;
    // Guards `cached_`, `mtime_` and `read_at_`. The two settings above are not changed after
    // construction and are read without it.
    std::mutex mutex_;
    // The last non-empty token read from the file; once set it is replaced but not cleared.
    std::optional<std::string> cached_;
    std::filesystem::file_time_type mtime_{};
    Clock::time_point read_at_{};
};

std::string_view method_name(verb m) { return boost::beast::http::to_string(m); }

}  // namespace

// Held by shared_ptr: a running exchange or open_watch keeps its own reference, so the HTTP client
// and token source outlive a suspended request even when the Client is destroyed first.
struct Client::State {
    Config config;
    ClientOptions options;
    http::Client http;
    TokenSource tokens;

    // `tokens` is built from the member `config`, not from the parameter, which has been moved
    // from by then. Members are initialised in the order they are declared, so `config` must stay
    // declared before `tokens`.
    State(Config c, ClientOptions o, http::Client h)
        : config(std::move(c)), options(std::move(o)), http(std::move(h)), tokens(config.token, config.token_file) {}

    // Reports one request to the optional callback. Code 0 stands for a request that got no
    // answer; a request that fails in `build` is not reported, because nothing was sent.
    void record(std::string_view kube_verb, verb method, int code) const {
        if (options.on_request) options.on_request(RequestRecord{kube_verb, method_name(method), code});
    }

    // Makes the HTTP request for both ordinary calls and watches. It fails only when the token
    // file cannot be read and no earlier token is cached.
    std::expected<http::ClientRequest, Error> build(verb method, const std::string& path, std::string body,
                                                    const std::string& content_type,
                                                    Clock::duration timeout) {
        http::ClientRequest req;
        req.method = method;
        req.url = config.server + path;
        req.headers.push_back({"Accept", "application/json"});
        if (!content_type.empty()) req.headers.push_back({"Content-Type", content_type});
        auto token = tokens.current();
        if (!token) return std::unexpected(token.error());
        // The outer check was for a failed read; this one is for having no token at all, in which
        // case the request goes out without an Authorization header, as with client certificates.
        if (*token) req.headers.push_back({"Authorization", "Bearer " + **token});
        req.body = std::move(body);
        req.timeout = timeout;
        req.body_limit = options.body_limit;
        return req;
    }
};

std::expected<Client, Error> Client::create(asio::any_io_executor executor, Config config, ClientOptions options) {
    while (!config.server.empty() && config.server.back() == '/') config.server.pop_back();
    if (config.server.rfind("https://", 0) != 0 && config.server.rfind("http://", 0) != 0)
        return std::unexpected(Error::config_failure("server \"" + config.server + "\" is not an http(s) URL"));
    http::ClientOptions hopts;
    // The settings are copied into the HTTP options, not moved, because `config` and `options` are
    // moved whole into the State further down.
    hopts.tls = config.tls;
    hopts.timeout = options.timeout;
    hopts.body_limit = options.body_limit;
    hopts.user_agent = options.user_agent;
    auto h = http::Client::create(std::move(executor), std::move(hopts));
    // A failure to set up the HTTP client becomes a configuration error, since no request has been
    // made yet.
    if (!h) return std::unexpected(Error::config_failure(h.error().text()));
    return Client(std::make_shared<State>(std::move(config), std::move(options), std::move(*h)));
}

const Config& Client::config() const { return state_->config; }

namespace {

struct Answer {
    unsigned status = 0;
    std::string body;  // empty when the caller discards it
};

// One exchange: a 2xx answer, else the error.
asio::awaitable<std::expected<Answer, Error>> exchange(std::shared_ptr<Client::State> st, Client::Request r);

Error not_json(unsigned status) {
    return Error::decode_failure("the server answered " + std::to_string(status) + " with a body that is not JSON");
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, Error>> Client::send(Request r) const {
    // Read before `r` is moved into the exchange; afterwards its fields can no longer be relied
    // on.
    const bool drop = r.drop_managed_fields;
    auto answer = co_await exchange(state_, std::move(r));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // An empty body, such as that of a discarded answer, gives JSON null. Without this step it
    // would reach the parser and be reported as a decode failure, and the discarding calls would
    // fail on success.
    if (answer->body.empty()) co_return nlohmann::json();
    auto j = parse_json(answer->body, ParseOptions{.drop_managed_fields = drop});
    if (j.is_discarded()) co_return std::unexpected(not_json(answer->status));
    co_return j;
}

asio::awaitable<std::expected<JsonDoc, Error>> Client::send_doc(Request r) const {
    const bool drop = r.drop_managed_fields;
    auto answer = co_await exchange(state_, std::move(r));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const ReadOptions options{.drop_managed_fields = drop};
    // Empty text is not valid JSON, so the literal "null" is parsed in its place. This gives the
    // same result as `send` does for an empty body.
    auto doc = answer->body.empty() ? JsonDoc::parse("null", options) : JsonDoc::parse_in_place(answer->body, options);
    if (!doc) co_return std::unexpected(not_json(answer->status));
    co_return std::move(*doc);
}

// Goes around `exchange`: no token is read and the request callback is not called.
asio::awaitable<std::expected<void, Error>> Client::open_idle() const {
    auto opened = co_await state_->http.open_idle(state_->config.server);
    if (!opened) co_return std::unexpected(Error::from_transport(opened.error()));
    co_return std::expected<void, Error>{};
}

// Returns the body as received. Nothing is parsed, so `drop_managed_fields` has no effect here and
// text that is not JSON is not noticed.
asio::awaitable<std::expected<std::string, Error>> Client::send_text(Request r) const {
    auto answer = co_await exchange(state_, std::move(r));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(answer->body);
}

namespace {

// Both parameters are taken by value so that they live in the coroutine frame across the wait; the
// verb, method and flags of `r` are still needed after the answer arrives.
asio::awaitable<std::expected<Answer, Error>> exchange(std::shared_ptr<Client::State> st, Client::Request r) {
    auto req = st->build(r.method, r.path_and_query, std::move(r.body), r.content_type, st->options.timeout);
    if (!req) co_return std::unexpected(req.error());
    // Concerns success bodies only. The body of an error answer is still needed below, because the
    // Status is read from it.
    req->discard_success_body = r.discard_answer;
    req->keep_headers = false;  // no answer's header is read here
    req->replayable = r.replayable;
    req->answer_storage = std::move(r.answer_storage);
    req->on_body_start = std::move(r.on_body_start);
    auto res = co_await st->http.request(std::move(*req));
    if (!res) {
        st->record(r.verb, r.method, 0);
        co_return std::unexpected(Error::from_transport(res.error()));
    }
    st->record(r.verb, r.method, static_cast<int>(res->status));
    // The failed request is not repeated here: the caller gets the 401 as an error, and a later
    // request picks up the new token.
    if (res->status == 401) st->tokens.invalidate();
    // The caller only asks whether the object exists, so the body is left unread and the Status is
    // made from the code alone. The error still answers true to is_not_found, which
    // absent_if_not_found relies on.
    if (res->status == 404 && r.absent_is_enough) co_return std::unexpected(Error::from_status(status_from_response(404, {})));
    // Redirects and other 3xx answers are errors too: 204 passes, 304 does not.
    if (res->status < 200 || res->status >= 300) co_return std::unexpected(Error::from_status(status_from_response(res->status, res->body)));
    Answer answer{static_cast<unsigned>(res->status), {}};
    if (!r.discard_answer) answer.body = std::move(res->body);
    co_return answer;
}

}  // namespace

// --- watch ----------------------------------------------------------------------------------

struct RawWatch::Impl {
    http::ResponseStream stream;
    Clock::duration idle{};
    // The most bytes an event may reach while its end has not been seen.
    std::size_t limit = 0;
    bool drop_managed_fields = false;
    // Set once a read gives an empty piece. From then on the stream is not read again and the
    // buffer is only emptied.
    bool ended = false;
    // Received text; `consume` takes each event out.
    std::string buffer;
    // Scanner state over `buffer`, kept between reads so a large event is scanned once.
    std::size_t pos = 0;
    // Where the current object's opening brace lies, or npos while no object has begun.
    // `next_length` uses this to tell a clean end from a cut-off event.
    std::size_t start = std::string::npos;
    // Counts open braces and square brackets together without checking that the kinds match;
    // mismatched text is left for the parser to reject.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    // Servers write one event per line, and a raw line feed can only stand between the tokens of
    // JSON text: the text up to the next line end is first taken as the event (`line_guess`), which
    // the parse confirms. Brackets are counted only where no line end has come yet, or when the
    // guess was wrong (an event written over several lines, or two on one line): `by_brackets`.
    bool line_guess = false;
    // Stays set until `consume`, so that `extract` does not make the same wrong guess again on
    // this event. It is not set together with `line_guess`.
    bool by_brackets = false;

    // A view into `buffer`, valid until the buffer is appended to or consumed.
    std::string_view event(std::size_t length) const { return std::string_view(buffer).substr(start, length); }

    // Finds the end of the first complete top-level JSON object in the buffer and gives its
    // length from `start`; the caller takes it out with `consume`. Inside strings, which hold
    // most of an event's bytes, the scan skips to the next quote or backslash by the word.
    std::expected<std::optional<std::size_t>, Error> extract() {
        const std::string_view text(buffer);
        // Skips white space between events, including the line feed left after an event that was
        // found by its brackets.
        while (start == std::string::npos && pos < text.size()) {
            const char c = text[pos];
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                ++pos;
                continue;
            }
            if (c != '{') return std::unexpected(Error::decode_failure("watch stream holds something other than JSON objects"));
            // `pos` stays on the opening brace, so the bracket count below meets it and starts at
            // depth 1.
            start = pos;
        }
        if (start != std::string::npos && !by_brackets) {
            // Searches from `pos`, since earlier calls found no line end before it. With `{"a":1}`
            // and a line feed at index 7, start is 0 and the length is 7, the line feed left out.
            if (const void* end = std::memchr(text.data() + pos, '\n', text.size() - pos)) {
                line_guess = true;
                return std::optional<std::size_t>(static_cast<const char*>(end) - (text.data() + start));
            }
        }
        while (pos < text.size()) {
            const char c = text[pos];
            if (in_string) {
                // The character after a backslash is skipped whatever it is, so an escaped quote
                // does not close the string. The flag is a member because a read may end right
                // after the backslash.
                if (escaped) {
                    escaped = false;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    in_string = false;
                } else {
                    pos = text_scan::next_special(text, pos + 1);
                    continue;
                }
                ++pos;
                continue;
            }
            // Reached only outside strings, so brackets inside string values do not count. For
            // `{"a":[1]}` the depth goes 1, 2, 1, 0 and the closing brace at index 8 gives length
            // 9.
            if (c == '"')
                in_string = true;
            else if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return std::optional<std::size_t>(pos + 1 - start);
            ++pos;
        }
        // Checked only when no end was found, to bound how far an unfinished event can grow the
        // buffer. With a limit of 100, an event of 100 bytes so far waits for more and one of 101
        // fails.
        if (start != std::string::npos && buffer.size() - start > limit)
            return std::unexpected(
                Error::decode_failure("watch event larger than " + std::to_string(limit) + " bytes"));
        // Empty means more bytes are needed, not that the stream is over; `pos` and the scan flags
        // stay, so the next call goes on from here.
        return std::optional<std::size_t>();
    }

    // After a line that did not parse as one event: the event's end is found by its brackets.
    // False when the length was found that way already (the text is not JSON).
    bool retry_by_brackets() {
        if (!line_guess) return false;
        line_guess = false;
        by_brackets = true;
        // Starts again at the opening brace with clean state, because an earlier partial scan may
        // have stopped inside a string. For `{"a":1}{"b":2}` on one line, the guess of 14 bytes
        // does not parse, and counting brackets gives the first 7.
        pos = start;
        depth = 0;
        in_string = escaped = false;
        return true;
    }

    // Takes out the object `extract` found, and what came before it. The text is moved down only
    // when the taken part is the larger, so a burst of events read at once is not moved once per
    // event.
    void consume(std::size_t length) {
        pos = start + length;
        // Take two 7-byte events and a line feed, 15 bytes. After the first, pos is 7 and 8 bytes
        // remain, so nothing moves; after the second, pos is 14 and 1 byte remains, so the front
        // is erased.
        if (pos >= buffer.size() - pos) {
            buffer.erase(0, pos);
            pos = 0;
        }
        start = std::string::npos;
        depth = 0;
        in_string = escaped = false;
        line_guess = by_brackets = false;
    }
};

RawWatch::RawWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
RawWatch::~RawWatch() = default;

void RawWatch::close() { impl_->stream.close(); }

// Gives the length of the next event, counted from `start`, or empty at the end of the stream. It
// looks in the buffer first and reads only when no whole event is there, so several events from
// one read are served without waiting. The caller must consume the event, or switch to brackets,
// before calling again; otherwise the same event is found again.
asio::awaitable<std::expected<std::optional<std::size_t>, Error>> RawWatch::next_length() {
    auto& w = *impl_;
    for (;;) {
        auto value = w.extract();
        if (!value) {
            // After text that cannot be split into objects there is no known place to resume, so
            // the stream is closed.
            w.stream.close();
            co_return std::unexpected(value.error());
        }
        if (*value) co_return *value;
        // Tested after `extract`, so events still in the buffer are delivered before the end is
        // reported. An object left half received is an error; leftover white space is a normal
        // end.
        if (w.ended) {
            if (w.start != std::string::npos)
                co_return std::unexpected(Error::decode_failure("watch stream ended inside an event"));
            co_return std::optional<std::size_t>();
        }
        // The idle time is given to each read separately, so a large event may take longer than
        // that in total as long as pieces keep coming.
        auto piece = co_await w.stream.read_some(w.idle);
        if (!piece) co_return std::unexpected(Error::from_transport(piece.error()));
        if (piece->empty())
            w.ended = true;
        else
            w.buffer += *piece;
    }
}

asio::awaitable<std::expected<std::optional<nlohmann::json>, Error>> RawWatch::next_value() {
    auto& w = *impl_;
    for (;;) {
        auto length = co_await next_length();
        if (!length) co_return std::unexpected(std::move(length.error()));
        if (!*length) co_return std::optional<nlohmann::json>();
        // Parsed where it lies in the buffer, then dropped from it.
        auto j = parse_json(w.event(**length), ParseOptions{.drop_managed_fields = w.drop_managed_fields});
        // The loop goes back through next_length because the event's true end may not have arrived
        // yet, as when one event is written over several lines.
        if (j.is_discarded() && w.retry_by_brackets()) continue;
        // Runs after parsing, as the view points into the buffer, and also when parsing failed, so
        // the next call starts behind the bad text.
        w.consume(**length);
        if (j.is_discarded()) co_return std::unexpected(Error::decode_failure("watch event is not valid JSON"));
        co_return std::optional<nlohmann::json>(std::move(j));
    }
}

asio::awaitable<std::expected<std::optional<JsonDoc>, Error>> RawWatch::next_doc() {
    auto& w = *impl_;
    for (;;) {
        auto length = co_await next_length();
        if (!length) co_return std::unexpected(std::move(length.error()));
        if (!*length) co_return std::optional<JsonDoc>();
        // Uses `parse` where send_doc parses in place: after a wrong line guess the same bytes are
        // scanned again, so they must still be as received.
        auto doc = JsonDoc::parse(w.event(**length), ReadOptions{.drop_managed_fields = w.drop_managed_fields});
        if (!doc && w.retry_by_brackets()) continue;
        w.consume(**length);
        if (!doc) co_return std::unexpected(Error::decode_failure("watch event is not valid JSON"));
        co_return std::optional<JsonDoc>(std::move(*doc));
    }
}

asio::awaitable<std::expected<std::shared_ptr<RawWatch>, Error>> Client::open_watch(std::string path_and_query,
                                                                                   Clock::duration idle,
                                                                                   bool drop_managed_fields) const {
    // Takes its own reference so the State stays alive while the coroutine waits.
    auto st = state_;
    auto req = st->build(verb::get, path_and_query, {}, {}, st->options.timeout);
    if (!req) co_return std::unexpected(req.error());
    auto stream = co_await st->http.open(std::move(*req));
    if (!stream) {
        st->record("watch", verb::get, 0);
        co_return std::unexpected(Error::from_transport(stream.error()));
    }
    st->record("watch", verb::get, static_cast<int>(stream->status()));
    if (stream->status() == 401) st->tokens.invalidate();
    // Stricter than `exchange`, which takes any 2xx: only a 200 is taken as an event stream. For
    // anything else the body is read to its end, within the usual size and time limits, to build
    // the Status.
    if (stream->status() != 200) {
        auto body = co_await stream->read_all(st->options.body_limit, st->options.timeout);
        if (!body) co_return std::unexpected(Error::from_transport(body.error()));
        co_return std::unexpected(Error::from_status(status_from_response(stream->status(), *body)));
    }
    auto impl = std::make_unique<RawWatch::Impl>();
    impl->stream = std::move(*stream);
    impl->idle = idle;
    impl->limit = st->options.watch_event_limit;
    impl->drop_managed_fields = drop_managed_fields;
    co_return std::make_shared<RawWatch>(std::move(impl));
}

// --- dynamic handle -------------------------------------------------------------------------

std::optional<Error> DynamicApi::check_name(const std::string& name) const {
    // In the Kubernetes API a path without a name means the whole collection, so an empty name is
    // stopped before it can turn a request for one object into one for many.
    if (name.empty()) return Error::config_failure("an object name is required for " + resource_.plural);
    // Applies to namespaced resources only; for cluster-wide ones `ns_` is not looked at here.
    if (resource_.namespaced && (!ns_ || ns_->empty()))
        return Error::config_failure("a namespace is required for " + resource_.plural + " \"" + name + "\"");
    return std::nullopt;
}

// `optional` tells `exchange` that a 404 needs no details; the get_opt calls pass true and later
// turn that error into an empty result.
std::expected<Client::Request, Error> DynamicApi::get_request(const std::string& name, bool optional) const {
    if (auto e = check_name(name)) return std::unexpected(*e);
    Client::Request r;
    r.path_and_query = object_path(resource_, ns_, name);
    r.verb = "get";
    r.absent_is_enough = optional;
    return r;
}

namespace {

// A read whose 404 means "absent".
template <typename T>
std::expected<std::optional<T>, Error> absent_if_not_found(std::expected<T, Error> read) {
    if (read) return std::optional<T>(std::move(*read));
    // Only a 404 becomes an empty value. Transport, decode and permission failures stay errors, so
    // a caller cannot mistake an unreachable server for a missing object.
    if (read.error().is_not_found()) return std::optional<T>();
    return std::unexpected(std::move(read.error()));
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, Error>> DynamicApi::get(std::string name) const {
    auto r = get_request(name, false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return co_await client_.send(std::move(*r));
}

asio::awaitable<std::expected<JsonDoc, Error>> DynamicApi::get_doc(std::string name) const {
    auto r = get_request(name, false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return co_await client_.send_doc(std::move(*r));
}

asio::awaitable<std::expected<std::optional<JsonDoc>, Error>> DynamicApi::get_opt_doc(std::string name) const {
    auto r = get_request(name, true);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return absent_if_not_found(co_await client_.send_doc(std::move(*r)));
}

asio::awaitable<std::expected<std::optional<nlohmann::json>, Error>> DynamicApi::get_opt(std::string name) const {
    auto r = get_request(name, true);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return absent_if_not_found(co_await client_.send(std::move(*r)));
}

// The name is not checked, as it travels in the body and the request goes to the collection.
// Unlike the apply requests this one is not marked replayable: a create sent twice can end in
// AlreadyExists although the first succeeded.
std::expected<Client::Request, Error> DynamicApi::create_request(std::string body) const {
    if (resource_.namespaced && (!ns_ || ns_->empty()))
        return std::unexpected(Error::config_failure("a namespace is required to create " + resource_.plural));
    Client::Request r;
    r.method = verb::post;
    r.path_and_query = collection_path(resource_, ns_);
    r.body = std::move(body);
    r.content_type = "application/json";
    r.verb = "create";
    return r;
}

// Removes metadata.managedFields, which the API server refuses in an apply, so an object read from
// the cluster can be sent back. The argument is changed in place; the callers pass their own copy.
std::string DynamicApi::apply_body(nlohmann::json& object) {
    if (object.is_object())
        if (auto m = object.find("metadata"); m != object.end() && m->is_object()) m->erase("managedFields");
    return object.dump();
}

std::expected<Client::Request, Error> DynamicApi::apply_request(const std::string& name, std::string body,
                                                                std::string field_manager) const {
    if (auto e = check_name(name)) return std::unexpected(*e);
    Client::Request r;
    r.method = verb::patch;
    // `force` takes over fields owned by another field manager; without it such fields would be
    // answered with a conflict.
    r.path_and_query = object_path(resource_, ns_, name) +
                       query_string(Query{.field_manager = std::move(field_manager), .force = true});
    r.body = std::move(body);
    r.content_type = std::string(apply_patch_content_type);
    r.verb = "apply";
    // An apply of the whole object, forced: a second one changes nothing the first did not.
    r.replayable = true;
    return r;
}

std::expected<Client::Request, Error> DynamicApi::apply_status_request(const std::string& name,
                                                                       std::string document,
                                                                       std::string field_manager) const {
    if (auto e = check_name(name)) return std::unexpected(*e);
    Client::Request r;
    r.method = verb::patch;
    // Addresses the status subresource, so the document's other fields are not applied. The
    // request is recorded under the same verb as an apply of the object itself.
    r.path_and_query = subresource_path(resource_, ns_, name, "status") +
                       query_string(Query{.field_manager = std::move(field_manager), .force = true});
    r.body = std::move(document);
    r.content_type = std::string(apply_patch_content_type);
    r.verb = "apply";
    // An apply of the whole object, forced: a second one changes nothing the first did not.
    r.replayable = true;
    return r;
}

namespace {

// Takes the request together with its possible error, so a failed name check returns here before
// anything is sent. `client` is a reference and must outlive the wait; the callers await at once.
asio::awaitable<std::expected<nlohmann::json, Error>> send_parsed(const Client& client,
                                                                  std::expected<Client::Request, Error> r) {
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return co_await client.send(std::move(*r));
}

asio::awaitable<std::expected<void, Error>> send_discarding(const Client& client,
                                                            std::expected<Client::Request, Error> r) {
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Makes the success body empty, which `send` returns as null and this function drops. Error
    // answers still come back with their Status.
    r->discard_answer = true;
    auto answer = co_await client.send(std::move(*r));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, Error>{};
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, Error>> DynamicApi::create(nlohmann::json object) const {
    co_return co_await send_parsed(client_, create_request(object.dump()));
}

asio::awaitable<std::expected<nlohmann::json, Error>> DynamicApi::apply(std::string name, nlohmann::json object,
                                                                        std::string field_manager) const {
    co_return co_await send_parsed(client_, apply_request(name, apply_body(object), std::move(field_manager)));
}

asio::awaitable<std::expected<nlohmann::json, Error>> DynamicApi::apply_status(std::string name, nlohmann::json document,
                                                                               std::string field_manager) const {
    co_return co_await send_parsed(client_, apply_status_request(name, document.dump(), std::move(field_manager)));
}

asio::awaitable<std::expected<void, Error>> DynamicApi::create_discard(nlohmann::json object) const {
    co_return co_await send_discarding(client_, create_request(object.dump()));
}

asio::awaitable<std::expected<void, Error>> DynamicApi::create_discard(JsonText object) const {
    co_return co_await send_discarding(client_, create_request(std::move(object.text)));
}

asio::awaitable<std::expected<void, Error>> DynamicApi::apply_discard(std::string name, nlohmann::json object,
                                                                      std::string field_manager) const {
    co_return co_await send_discarding(client_, apply_request(name, apply_body(object), std::move(field_manager)));
}

// The text is sent as given, without passing through apply_body, so the caller must leave
// managedFields out of it.
asio::awaitable<std::expected<void, Error>> DynamicApi::apply_discard(std::string name, JsonText object,
                                                                      std::string field_manager) const {
    co_return co_await send_discarding(client_, apply_request(name, std::move(object.text), std::move(field_manager)));
}

asio::awaitable<std::expected<void, Error>> DynamicApi::apply_status_discard(std::string name,
                                                                             nlohmann::json document,
                                                                             std::string field_manager) const {
    co_return co_await send_discarding(client_, apply_status_request(name, document.dump(), std::move(field_manager)));
}

asio::awaitable<std::expected<void, Error>> DynamicApi::apply_status_discard(std::string name, JsonText document,
                                                                             std::string field_manager) const {
    co_return co_await send_discarding(client_,
                                       apply_status_request(name, std::move(document.text), std::move(field_manager)));
}

// Differs from patch_merge only in the content type, which decides how the server reads the body:
// here a list of operations. Not marked replayable, since an operation such as adding to an array
// has a further effect when repeated.
asio::awaitable<std::expected<nlohmann::json, Error>> DynamicApi::patch_json(std::string name,
                                                                             nlohmann::json patch) const {
    if (auto e = check_name(name)) co_return std::unexpected(*e);
    Client::Request r;
    r.method = verb::patch;
    r.path_and_query = object_path(resource_, ns_, name);
    r.body = patch.dump();
    r.content_type = std::string(json_patch_content_type);
    r.verb = "patch";
    co_return co_await client_.send(std::move(r));
}

// The body is a partial object: a null value deletes its key and an array replaces the old one
// whole.
asio::awaitable<std::expected<nlohmann::json, Error>> DynamicApi::patch_merge(std::string name,
                                                                              nlohmann::json patch) const {
    if (auto e = check_name(name)) co_return std::unexpected(*e);
    Client::Request r;
    r.method = verb::patch;
    r.path_and_query = object_path(resource_, ns_, name);
    r.body = patch.dump();
    r.content_type = std::string(merge_patch_content_type);
    r.verb = "patch";
    co_return co_await client_.send(std::move(r));
}

// A missing object is reported as a not-found error; callers for whom that is fine must test
// is_not_found.
asio::awaitable<std::expected<nlohmann::json, Error>> DynamicApi::remove(std::string name) const {
    if (auto e = check_name(name)) co_return std::unexpected(*e);
    Client::Request r;
    r.method = verb::delete_;
    r.path_and_query = object_path(resource_, ns_, name);
    r.verb = "delete";
    co_return co_await client_.send(std::move(r));
}

// Shared by all the list calls. No namespace is demanded here, unlike in create_request. For a
// further page the caller passes the continue token of the previous answer.
Client::Request DynamicApi::list_request(ListParams params) const {
    Client::Request r;
    Query q;
    q.label_selector = std::move(params.label_selector);
    q.field_selector = std::move(params.field_selector);
    q.limit = params.limit;
    q.continue_token = std::move(params.continue_token);
    r.path_and_query = collection_path(resource_, ns_) + query_string(q);
    r.verb = "list";
    r.drop_managed_fields = params.drop_managed_fields;
    return r;
}

asio::awaitable<std::expected<JsonDoc, Error>> DynamicApi::list_doc(ListParams params) const {
    co_return co_await client_.send_doc(list_request(std::move(params)));
}

// Hands over the raw text of the list. `storage` and `on_start` are passed on to the HTTP request;
// `drop_managed_fields` is not applied, because the text is not parsed.
asio::awaitable<std::expected<std::string, Error>> DynamicApi::list_text(
    ListParams params, std::function<std::string()> storage, std::function<void(std::string_view)> on_start) const {
    Client::Request r = list_request(std::move(params));
    r.answer_storage = std::move(storage);
    r.on_body_start = std::move(on_start);
    co_return co_await client_.send_text(std::move(r));
}

asio::awaitable<std::expected<nlohmann::json, Error>> DynamicApi::list_json(ListParams params) const {
    auto j = co_await client_.send(list_request(std::move(params)));
    // Also catches an empty body, which `send` has turned into null, so callers can count on an
    // object.
    if (j && !j->is_object())
        co_return std::unexpected(Error::decode_failure("the list of " + resource_.plural + " is not a JSON object"));
    co_return j;
}

asio::awaitable<std::expected<ObjectList<nlohmann::json>, Error>> DynamicApi::list(ListParams params) const {
    auto j = co_await list_json(std::move(params));
    if (!j) co_return std::unexpected(j.error());
    auto l = decode_list<nlohmann::json>(std::move(*j));
    if (!l) co_return std::unexpected(Error::decode_failure("cannot decode the list of " + resource_.plural + ": " + l.error()));
    co_return std::move(*l);
}

asio::awaitable<std::expected<WatchStream<nlohmann::json>, Error>> DynamicApi::watch(WatchParams params) const {
    Query q;
    q.watch = true;
    q.resource_version = params.resource_version;
    // Left unset when bookmarks are not wanted, instead of being set to false.
    if (params.allow_bookmarks) q.allow_watch_bookmarks = true;
    q.timeout_seconds = params.timeout_seconds;
    q.label_selector = params.label_selector;
    q.field_selector = params.field_selector;
    // By default the client waits 30 seconds longer than the server was asked to keep the watch
    // open, so the server normally ends a quiet watch first: a timeout of 300 seconds gives an
    // idle time of 330.
    auto idle = params.idle_timeout.value_or(std::chrono::seconds(params.timeout_seconds + 30));
    auto raw = co_await client_.open_watch(collection_path(resource_, ns_) + query_string(q), idle,
                                           params.drop_managed_fields);
    if (!raw) co_return std::unexpected(raw.error());
    co_return WatchStream<nlohmann::json>(std::move(*raw));
}

}  // namespace kube
