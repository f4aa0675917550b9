/*
 * Drives one PostgreSQL session through libpq's non-blocking calls from Boost.Asio coroutines.
 * connect() polls the handshake and moves a ready Impl into a Connection; afterwards run() and
 * pipeline() follow one path: check the input, queue it in libpq, flush(), then alternate
 * PQisBusy/PQgetResult with wait() and PQconsumeInput until the exchange is closed. The query,
 * batch and listen calls are thin layers over run(). Impl holds the PGconn, the watched socket,
 * the timer and the `broken` flag without any lock, and has room for one deadline, so a connection
 * carries one operation at a time. Failures come back as values, and once `broken` is set,
 * operations refuse to start.
 */
#include "pg/connection.hpp"

#include <libpq-fe.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <thread>
#include <unordered_map>

#include "log/log.hpp"

namespace pg {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Completion token that hands the error code back as a tuple element instead of throwing, so
// wait() can inspect it.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// Null gives an empty string, which lets absent PQresultErrorField values pass straight through.
// Only trailing newlines and spaces go: "no such table\n" becomes "no such table".
std::string trimmed(const char* text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The result is never empty. PQerrorMessage returns memory owned by the connection, so this must
// be called before finish() frees it.
std::string libpq_message(const PGconn* conn) {
    std::string s = trimmed(PQerrorMessage(conn));
    return s.empty() ? "unknown libpq failure" : s;
}

// Installed as the notice receiver in place of libpq's default, which prints to stderr. libpq
// frees the result after the call, so the fields are copied here.
void on_notice(void*, const PGresult* result) {
    logging::debug("postgres notice",
                   {{"severity", trimmed(PQresultErrorField(result, PG_DIAG_SEVERITY))},
                    {"message", trimmed(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))}});
}

// Builds the Error from the separate diagnostic fields. Results that libpq produces by itself can
// lack a SQLSTATE; these get the general `server` kind, and if there is no primary message either,
// the full error text is used.
Error server_error(const PGresult* result) {
    Error e;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    e.sqlstate = state != nullptr ? state : "";
    e.kind = e.sqlstate.empty() ? ErrorKind::server : kind_of_sqlstate(e.sqlstate);
    e.message = trimmed(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
    if (e.message.empty()) e.message = trimmed(PQresultErrorMessage(result));
    e.detail = trimmed(PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL));
    return e;
}

// Session settings the decoders rely on; appended last so that they win over any `options`.
constexpr std::string_view session_options = "-c TimeZone=UTC -c DateStyle=ISO";

// libpq takes most text as C strings and would stop at the first NUL, so callers test with this
// before passing c_str().
bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// `either` is for flush(), which must react to incoming data while it waits for room to send.
enum class Want { read, write, either };

}  // namespace

// Owns the session. Coroutines and the timer handler refer to it by address, so it is kept behind
// a unique_ptr and does not move when the Connection pointer does.
struct Connection::Impl {
    explicit Impl(asio::any_io_executor ex) : executor(ex), timer(ex) {}
    ~Impl() { finish(); }

    // Can be called repeatedly: each step tests for what is left to do. The socket is let go
    // before PQfinish, because PQfinish closes the descriptor and Asio must not still be watching
    // it then. Afterwards `conn` is null, which the public methods check for.
    void finish() {
        if (socket) {
            // libpq owns the file descriptor; only forget it here.
            socket->release();
            socket.reset();
        }
        if (conn != nullptr) {
            PQfinish(conn);
            conn = nullptr;
        }
        broken = true;
    }

    // Re-registers libpq's socket: during connecting libpq may close it and open another, which can
    // reuse the same number.
    std::expected<void, Error> attach_socket() {
        // release() gives up the old number without closing it; destroying the descriptor while it
        // still owned the number would close a socket that belongs to libpq.
        if (socket) {
            socket->release();
            socket.reset();
        }
        const int fd = PQsocket(conn);
        // PQsocket returns -1 when there is no open socket, for example after the connection was
        // lost.
        if (fd < 0) return std::unexpected(make_error(ErrorKind::connection, libpq_message(conn)));
        boost::system::error_code ec;
        socket.emplace(executor);
        socket->assign(fd, ec);
        if (ec) {
            socket.reset();
            return std::unexpected(make_error(ErrorKind::connection, "cannot watch socket: " + ec.message()));
        }
        return {};
    }

    // Waits until the socket is ready for `want` or the armed deadline passes. The deadline is
    // one timer per operation (see Deadline) rather than one per wait: an operation waits on the
    // socket several times, and arming and cancelling a timer each time cost more than the wait.
    asio::awaitable<std::expected<void, Error>> wait(Want want) {
        // The alarm may have rung between two waits, when there was nothing to cancel. Without
        // this test the next wait would start with no timer left to end it.
        if (deadline_passed())
            co_return std::unexpected(make_error(ErrorKind::timeout, "deadline passed"));
        using W = asio::posix::stream_descriptor::wait_type;
        boost::system::error_code ec;
        if (want == Want::either) {
            // Whichever wait completes first cancels the other. The variant's index tells which
            // one won, and only the winner's error code counts; the loser's would just say it was
            // aborted.
            auto r = co_await (socket->async_wait(W::wait_read, use) || socket->async_wait(W::wait_write, use));
            ec = r.index() == 0 ? std::get<0>(std::get<0>(r)) : std::get<0>(std::get<1>(r));
        } else {
            std::tie(ec) = co_await socket->async_wait(want == Want::read ? W::wait_read : W::wait_write, use);
        }
        // Tested before `ec`: a passed deadline shows up as operation_aborted too, and only the
        // flag tells it from a cancellation that came from elsewhere.
        if (deadline_passed())
            co_return std::unexpected(make_error(ErrorKind::timeout, "deadline passed"));
        if (ec == asio::error::operation_aborted)
            co_return std::unexpected(make_error(ErrorKind::connection, "operation cancelled"));
        if (ec)
            co_return std::unexpected(
                make_error(ErrorKind::connection, "socket wait failed: " + ec.message()));
        // Reports readiness only and leaves the session state alone on errors as well. The caller
        // decides whether to call fail(), which lets next_notification() survive a timeout.
        co_return std::expected<void, Error>{};
    }

    // What the deadline timer of the operation in progress shares with its handler, which may
    // still run after the operation ended (it then finds `impl` empty and does nothing).
    struct Alarm {
        Impl* impl = nullptr;
        bool rang = false;
    };
    // Set while a Deadline lives and empty otherwise; without one, waits have no time limit.
    std::shared_ptr<Alarm> alarm;

    bool deadline_passed() const { return alarm && alarm->rang; }

    // The deadline of one operation: while it lives, a timer that cancels the socket's waits when
    // `deadline` passes; Impl::wait then reports a timeout.
    class Deadline {
    public:
        // Deadlines must not be nested on one Impl: a second one would replace `alarm`, and
        // expires_at would cancel the first one's wait.
        Deadline(Impl& impl, Clock::time_point deadline) : impl_(impl) {
            auto shared = std::make_shared<Impl::Alarm>();
            shared->impl = &impl;
            impl.alarm = shared;
            impl.timer.expires_at(deadline);
            impl.timer.async_wait([shared](boost::system::error_code ec) {
                // `ec` is set when the destructor cancelled the timer. The null test covers a
                // handler that was already queued by then, which cancel() can no longer stop.
                if (ec || shared->impl == nullptr) return;
                // The flag is raised first because there may be no socket to cancel, as while
                // connect() is exchanging descriptors; the next wait() then sees the flag alone.
                shared->rang = true;
                if (shared->impl->socket) shared->impl->socket->cancel(ec);
            });
        }
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;
        ~Deadline() {
            // The handler keeps its own reference to the Alarm, so clearing `impl` is what stops a
            // late handler from reaching an Impl that may be gone.
            impl_.alarm->impl = nullptr;
            impl_.alarm.reset();
            impl_.timer.cancel();
        }

    private:
        Impl& impl_;
    };

    // Gives up on an operation in flight: the server is asked to cancel it (PQcancel blocks for a
    // round trip, so it runs off the event loop) and the session is dropped.
    void abandon() {
        // PQTRANS_ACTIVE means a command was sent and has not completed; in other states there is
        // nothing for the server to cancel.
        if (conn != nullptr && PQtransactionStatus(conn) == PQTRANS_ACTIVE) {
            // PGcancel carries its own copy of what is needed to reach the server, so the thread
            // can use it after finish() has freed `conn`. The thread owns it and frees it. The
            // outcome is ignored, as the session is given up either way.
            if (PGcancel* cancel = PQgetCancel(conn)) {
                std::thread([cancel] {
                    char buf[256];
                    PQcancel(cancel, buf, sizeof buf);
                    PQfreeCancel(cancel);
                }).detach();
            }
        }
        finish();
    }

    // Sends everything libpq holds; while the send buffer is full, reads what the server sends
    // meanwhile so that neither side blocks on the other.
    asio::awaitable<std::expected<void, Error>> flush() {
        for (;;) {
            // PQflush returns 0 when everything is sent, 1 when data remains because the socket is
            // full, and -1 on failure.
            const int flushed = PQflush(conn);
            if (flushed == 0) co_return std::expected<void, Error>{};
            if (flushed < 0) co_return fail(make_error(ErrorKind::connection, libpq_message(conn)));
            if (auto ready = co_await wait(Want::either); !ready) co_return fail(ready.error());
            // Also called when only writing became possible; with nothing to read it returns
            // without blocking.
            if (PQconsumeInput(conn) == 0)
                co_return fail(make_error(ErrorKind::connection, libpq_message(conn)));
        }
    }

    // Ends the session's usefulness and wraps the error for returning. After a timeout `conn` is
    // already freed and null, so callers must return at once and build their message beforehand,
    // as they do in the argument. For other kinds the connection is only marked broken and stays
    // open until close() or destruction.
    std::unexpected<Error> fail(Error e) {
        if (e.kind == ErrorKind::timeout) {
            abandon();
        } else {
            broken = true;
        }
        return std::unexpected(std::move(e));
    }

    // This session's prepared statements: name by text and parameter types.
    std::unordered_map<std::string, std::string> prepared;

    asio::any_io_executor executor;
    PGconn* conn = nullptr;
    std::optional<asio::posix::stream_descriptor> socket;
    asio::steady_timer timer;
    // Never reset to false, so a broken session has to be replaced by a new connect().
    bool broken = false;
};


Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
Connection::~Connection() = default;

Task<std::unique_ptr<Connection>> Connection::connect(asio::any_io_executor executor,
                                                      const Settings& settings, Duration timeout) {
    // Taken once, so the whole handshake shares the time limit however many socket waits it needs.
    const auto deadline = Clock::now() + timeout;
    std::vector<std::pair<std::string, std::string>> kw = settings.keywords();
    bool have_options = false, have_encoding = false;
    for (auto& [key, value] : kw) {
        if (has_nul(value))
            co_return std::unexpected(
                make_error(ErrorKind::usage, "setting " + key + " contains a NUL byte"));
        if (key == "options") {
            // Given "-c work_mem=64MB", the value becomes "-c work_mem=64MB -c TimeZone=UTC -c
            // DateStyle=ISO".
            value = value.empty() ? std::string(session_options) : value + " " + std::string(session_options);
            have_options = true;
        }
        if (key == "client_encoding") have_encoding = true;
    }
    if (!have_options) kw.emplace_back("options", std::string(session_options));
    if (!have_encoding) kw.emplace_back("client_encoding", "UTF8");
    // These hold pointers into the strings of `kw`, so they are filled only after the last
    // emplace_back; growing `kw` later could move the strings and leave the pointers dangling.
    std::vector<const char*> keys, values;
    for (const auto& [key, value] : kw) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    // libpq finds the end of the arrays by a null keyword.
    keys.push_back(nullptr);
    values.push_back(nullptr);

    auto impl = std::make_unique<Impl>(executor);
    impl->conn = PQconnectStartParams(keys.data(), values.data(), 0);
    if (impl->conn == nullptr)
        co_return std::unexpected(make_error(ErrorKind::connection, "out of memory starting a connection"));
    // For instance a malformed setting. The error text is copied before `impl` is destroyed and
    // takes the connection with it.
    if (PQstatus(impl->conn) == CONNECTION_BAD)
        co_return std::unexpected(make_error(ErrorKind::connection, libpq_message(impl->conn)));

    // libpq requires the first wait to be for writing, as if PQconnectPoll had just asked for it.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    // Declared after `impl`, so it is destroyed first on the error paths, while the Impl it refers
    // to still exists. On success the Impl has only changed owner and keeps its address.
    Impl::Deadline guard(*impl, deadline);
    for (;;) {
        if (state == PGRES_POLLING_OK) break;
        if (state == PGRES_POLLING_FAILED)
            co_return std::unexpected(make_error(ErrorKind::connection, libpq_message(impl->conn)));
        if (auto attached = impl->attach_socket(); !attached) co_return std::unexpected(attached.error());
        auto ready = co_await impl->wait(state == PGRES_POLLING_READING ? Want::read : Want::write);
        if (!ready) {
            auto e = ready.error();
            if (e.kind == ErrorKind::timeout) e.message = "connecting took too long";
            co_return std::unexpected(std::move(e));
        }
        state = PQconnectPoll(impl->conn);
    }
    // flush() depends on this: in blocking mode the send calls and PQflush could hold up the event
    // loop.
    if (PQsetnonblocking(impl->conn, 1) != 0)
        co_return std::unexpected(make_error(ErrorKind::connection, libpq_message(impl->conn)));
    PQsetNoticeReceiver(impl->conn, on_notice, nullptr);
    // The last PQconnectPoll ran after the last attach in the loop, so the socket is registered
    // once more for the operations to come.
    if (auto attached = impl->attach_socket(); !attached) co_return std::unexpected(attached.error());
    co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

namespace {

// NUL bytes would be cut short by libpq: refused before anything of the exchange is sent.
std::expected<void, Error> check_text(const std::string& sql, const std::vector<Param>& params) {
    if (has_nul(sql))
        return std::unexpected(make_error(ErrorKind::usage, "statement text contains a NUL byte"));
    // The protocol carries the parameter count in 16 bits, so 65535 is the largest that fits.
    if (params.size() > 65535)
        return std::unexpected(make_error(ErrorKind::usage, "more than 65535 parameters"));
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& text = params[i].text();
        // A parameter without text is SQL NULL and has nothing to scan. The message counts from
        // one, like SQL: index 0 is reported as $1.
        if (text && has_nul(*text))
            return std::unexpected(
                make_error(ErrorKind::usage, "parameter $" + std::to_string(i + 1) + " contains a NUL byte"));
    }
    return {};
}

// Parallel arrays in the form libpq expects. The values point into the texts of `params`, which
// must stay alive and unchanged while this is used; a null pointer stands for SQL NULL.
struct ParamArrays {
    std::vector<Oid> types;
    std::vector<const char*> values;
    explicit ParamArrays(const std::vector<Param>& params) {
        types.reserve(params.size());
        values.reserve(params.size());
        for (const auto& param : params) {
            types.push_back(param.type_oid());
            values.push_back(param.text() ? param.text()->c_str() : nullptr);
        }
    }
    // The narrowing loses nothing because check_text has already limited the count to 65535.
    int size() const { return static_cast<int>(types.size()); }
};

// Queues one extended-protocol statement in libpq's buffer; false when libpq refuses.
bool send_params(PGconn* conn, const std::string& sql, const std::vector<Param>& params, Format results) {
    const ParamArrays arrays(params);
    // The null lengths and formats mean that all parameters are sent as text; `results` chooses
    // only the format of the answer. libpq copies the data into its buffer, so `arrays` may go
    // when this returns.
    return PQsendQueryParams(conn, sql.c_str(), arrays.size(), arrays.types.data(), arrays.values.data(),
                             nullptr, nullptr, static_cast<int>(results)) != 0;
}

enum class Sorted { rows, failure, copy };

// What one result of a statement is: its rows (or command tag), a failure (kept in `error`
// unless an earlier one is there), or COPY, which this layer does not speak.
Sorted sort_result(const PGresult* r, std::optional<Error>& error) {
    switch (PQresultStatus(r)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        // A text without any command is answered this way and counts as success.
        case PGRES_EMPTY_QUERY:
            return Sorted::rows;
        // After a failure the server skips what follows until the sync point, and libpq reports
        // each skipped request with this status.
        case PGRES_PIPELINE_ABORTED:
            if (!error)
                error =
                    make_error(ErrorKind::skipped, "not run: an earlier statement of the pipeline failed");
            return Sorted::failure;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
            if (!error) error = server_error(r);
            return Sorted::failure;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
            return Sorted::copy;
        default:
            if (!error) error = make_error(ErrorKind::server, trimmed(PQresStatus(PQresultStatus(r))));
            return Sorted::failure;
    }
}

// The key of a prepared statement: the same text with other parameter types is another statement.
std::string prepared_key(const Statement& statement) {
    // A NUL can separate the parts because check_text has refused it in the text. "select $1" with
    // a parameter of type 23 gives "select $1", NUL, "23".
    std::string key = statement.sql;
    for (const auto& param : statement.params) {
        key += '\0';
        key += std::to_string(param.type_oid());
    }
    return key;
}

}  // namespace

// With `simple` the text goes by the simple protocol, which allows several statements but no
// parameters, so `params` and `format` are not used. If any statement fails, the whole call
// returns the first error and drops the results collected before it.
Task<std::vector<Result>> Connection::run(bool simple, std::string sql, std::vector<Param> params,
                                          Format format) {
    Impl& s = *impl_;
    if (s.broken || s.conn == nullptr)
        co_return std::unexpected(make_error(ErrorKind::connection, "connection is broken"));
    // A refusal here leaves the session usable, as nothing has been sent.
    if (auto checked = check_text(sql, params); !checked)
        co_return std::unexpected(std::move(checked.error()));
    const auto deadline = Clock::now() + operation_timeout_;

    const bool sent =
        simple ? PQsendQuery(s.conn, sql.c_str()) != 0 : send_params(s.conn, sql, params, format);
    if (!sent) co_return s.fail(make_error(ErrorKind::connection, libpq_message(s.conn)));
    Impl::Deadline guard(s, deadline);
    // flush() has already passed its error through fail(), so it is returned as it is.
    if (auto flushed = co_await s.flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));

    std::vector<Result> results;
    std::optional<Error> first_error;
    for (;;) {
        // PQgetResult would block while libpq is busy, so it is called only when a complete
        // result, or the end, is at hand.
        while (PQisBusy(s.conn) == 0) {
            PGresult* r = PQgetResult(s.conn);
            // Null ends the command. Reading has to continue to this point even after an error, or
            // the next command could not be sent.
            if (r == nullptr) {
                if (PQstatus(s.conn) == CONNECTION_BAD) s.broken = true;
                // The server's own error goes before the general one: a session terminated by the
                // server reports the reason in a result and then loses the connection.
                if (first_error) co_return std::unexpected(std::move(*first_error));
                if (s.broken)
                    co_return std::unexpected(make_error(ErrorKind::connection, libpq_message(s.conn)));
                co_return results;
            }
            Result owned(r);
            switch (sort_result(r, first_error)) {
                case Sorted::rows:
                    results.push_back(std::move(owned));
                    break;
                case Sorted::failure:
                    break;
                case Sorted::copy:
                    // The session is now in COPY mode and cannot take another command, so it is
                    // given up although the kind is `usage`.
                    co_return s.fail(make_error(ErrorKind::usage, "COPY is not supported"));
            }
        }
        if (auto ready = co_await s.wait(Want::read); !ready) co_return s.fail(ready.error());
        if (PQconsumeInput(s.conn) == 0)
            co_return s.fail(make_error(ErrorKind::connection, libpq_message(s.conn)));
    }
}

// Sends all statements in one go and returns one outcome for each, in order. A failed statement is
// an error inside the outcomes while the call itself succeeds; the call fails only for refused
// input or a lost session.
Task<Outcomes> Connection::pipeline(std::vector<Statement> statements) {
    Impl& s = *impl_;
    if (s.broken || s.conn == nullptr)
        co_return std::unexpected(make_error(ErrorKind::connection, "connection is broken"));
    // All statements are checked before the first is queued, so a bad one cannot leave half a
    // pipeline behind.
    for (const auto& statement : statements)
        if (auto checked = check_text(statement.sql, statement.params); !checked)
            co_return std::unexpected(std::move(checked.error()));
    Outcomes out;
    if (statements.empty()) co_return out;
    const auto deadline = Clock::now() + operation_timeout_;

    if (PQenterPipelineMode(s.conn) == 0)
        co_return s.fail(make_error(ErrorKind::connection, libpq_message(s.conn)));
    // What each queued request answers: a statement's own results, or the preparing of the
    // statement after it (a failure there is that statement's failure).
    struct Preparing {
        std::string key, name;
    };
    // One entry per request, in sending order, since answers arrive in that order. A newly
    // prepared statement followed by a plain one gives three entries: Preparing, empty, empty.
    std::vector<std::optional<Preparing>> queued;
    std::unordered_map<std::string, std::string> pending;  // prepared by this pipeline
    for (const auto& statement : statements) {
        bool sent = false;
        if (statement.prepared) {
            std::string key = prepared_key(statement);
            const std::string* known = nullptr;
            // Looks in the session first, then among what this pipeline is about to prepare, so a
            // statement occurring twice is prepared once.
            if (auto it = s.prepared.find(key); it != s.prepared.end()) known = &it->second;
            if (auto it = pending.find(key); it != pending.end()) known = &it->second;
            // `s.prepared` does not change during this loop, so the sum gives a new name each
            // time: with two known and none pending the next is "p3", then "p4".
            const std::string name =
                known != nullptr ? *known : "p" + std::to_string(s.prepared.size() + pending.size() + 1);
            const ParamArrays arrays(statement.params);
            if (known == nullptr) {
                if (PQsendPrepare(s.conn, name.c_str(), statement.sql.c_str(), arrays.size(),
                                  arrays.types.data()) == 0)
                    co_return s.fail(make_error(ErrorKind::connection, libpq_message(s.conn)));
                // `key` is copied here because the next line moves it away.
                pending.emplace(key, name);
                queued.emplace_back(Preparing{std::move(key), name});
            }
            // Follows its own preparing without waiting for the answer; the server handles
            // requests in order, so the name exists by then.
            sent = PQsendQueryPrepared(s.conn, name.c_str(), arrays.size(), arrays.values.data(), nullptr,
                                       nullptr, static_cast<int>(statement.results)) != 0;
        } else {
            sent = send_params(s.conn, statement.sql, statement.params, statement.results);
        }
        if (!sent) co_return s.fail(make_error(ErrorKind::connection, libpq_message(s.conn)));
        queued.emplace_back(std::nullopt);
    }
    // Marks the end of the group: the server answers it with the sync result that ends the reading
    // loop, and resumes there after a failure.
    if (PQpipelineSync(s.conn) == 0)
        co_return s.fail(make_error(ErrorKind::connection, libpq_message(s.conn)));
    Impl::Deadline guard(s, deadline);
    if (auto flushed = co_await s.flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));

    // Each request's results end with a null result; the sync's own result closes the exchange.
    out.reserve(statements.size());
    // Index into `queued` of the request now being answered; it advances at each null result.
    std::size_t answered = 0;
    std::optional<Result> last;
    // `error` belongs to the current request. `preparing_error` carries a failed preparing over to
    // the next entry, which is the statement it was for.
    std::optional<Error> error, preparing_error;
    for (;;) {
        while (PQisBusy(s.conn) == 0) {
            PGresult* r = PQgetResult(s.conn);
            if (r == nullptr) {
                // A null after all requests are answered is out of place, since the sync result
                // should come next.
                if (PQstatus(s.conn) == CONNECTION_BAD || answered == queued.size())
                    co_return s.fail(make_error(ErrorKind::connection, libpq_message(s.conn)));
                // Say the queue is Preparing, A, B and the preparing fails. Its error moves to
                // `preparing_error`; A is then reported as skipped but receives the preparing
                // error, and B receives `skipped`. The outcomes hold two entries, one per
                // statement.
                if (auto& preparing = queued[answered++]) {
                    if (error) {
                        preparing_error = std::move(error);
                    } else {
                        // The statement belongs to the session from here on, even if executing it
                        // fails afterwards.
                        s.prepared.emplace(std::move(preparing->key), std::move(preparing->name));
                    }
                } else if (preparing_error || error) {
                    out.emplace_back(std::unexpected(std::move(preparing_error ? *preparing_error : *error)));
                    preparing_error.reset();
                } else {
                    out.emplace_back(last ? std::move(*last) : Result{});
                }
                // Cleared for every request, so that neither rows nor an error leak into the next
                // outcome.
                last.reset();
                error.reset();
                continue;
            }
            Result owned(r);
            // Tested before sort_result, which would take this status for a failure. No null
            // follows it here, so the call returns directly. Leaving pipeline mode must succeed,
            // because PQsendQuery is refused while it is on.
            if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
                if (answered != queued.size() || PQexitPipelineMode(s.conn) == 0)
                    co_return s.fail(
                        make_error(ErrorKind::connection, "pipeline out of step: " + libpq_message(s.conn)));
                co_return out;
            }
            switch (sort_result(r, error)) {
                case Sorted::rows:
                    last = std::move(owned);
                    break;
                case Sorted::failure:
                    break;
                case Sorted::copy:
                    co_return s.fail(make_error(ErrorKind::usage, "COPY is not supported"));
            }
        }
        if (auto ready = co_await s.wait(Want::read); !ready) co_return s.fail(ready.error());
        if (PQconsumeInput(s.conn) == 0)
            co_return s.fail(make_error(ErrorKind::connection, libpq_message(s.conn)));
    }
}

// Parameters imply the extended protocol, which allows one statement per call, so the last result
// is the only one. If there is none, an empty Result is returned.
Task<Result> Connection::query_params(std::string sql, std::vector<Param> params, Format results_format) {
    auto results = co_await run(false, std::move(sql), std::move(params), results_format);
    if (!results) co_return std::unexpected(std::move(results.error()));
    if (results->empty()) co_return Result{};
    co_return std::move(results->back());
}

Task<std::int64_t> Connection::execute_params(std::string sql, std::vector<Param> params) {
    auto result = co_await query_params(std::move(sql), std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return result->affected_rows();
}

// Several statements may be separated by semicolons; their results are dropped and only success or
// the first error is reported.
Task<void> Connection::batch(std::string sql) {
    auto results = co_await run(true, std::move(sql), {}, Format::text);
    if (!results) co_return std::unexpected(std::move(results.error()));
    co_return std::expected<void, Error>{};
}

// A full round trip to the server under the operation timeout, whereas probe() looks only at what
// has already reached the socket.
Task<void> Connection::ping() {
    return batch("");
}

Task<void> Connection::listen(std::string_view channel) {
    // LISTEN takes no parameters, so the channel has to be quoted into the text. Quoting also
    // preserves upper case, which the server would otherwise fold.
    auto name = quote_identifier(channel);
    if (!name) co_return std::unexpected(name.error());
    // Raised before the command is sent, and kept whether or not the server accepts it.
    listening_ = true;
    co_return co_await batch("LISTEN " + *name);
}

Task<void> Connection::unlisten(std::string_view channel) {
    auto name = quote_identifier(channel);
    if (!name) co_return std::unexpected(name.error());
    co_return co_await batch("UNLISTEN " + *name);
}

// Returns one notification per call; others stay queued in libpq and are found by later calls
// without waiting.
Task<Notification> Connection::next_notification(Duration timeout) {
    Impl& s = *impl_;
    Impl::Deadline guard(s, Clock::now() + timeout);
    for (;;) {
        if (s.broken || s.conn == nullptr)
            co_return std::unexpected(make_error(ErrorKind::connection, "connection is broken"));
        // Reading and looking come before waiting: a notification may have arrived with an earlier
        // command's answer, and then the socket might never become readable for it.
        if (PQconsumeInput(s.conn) == 0)
            co_return s.fail(make_error(ErrorKind::connection, libpq_message(s.conn)));
        if (PGnotify* n = PQnotifies(s.conn)) {
            // The strings lie in the memory that PQfreemem releases, so they are copied first.
            Notification out{n->relname != nullptr ? n->relname : "", n->extra != nullptr ? n->extra : "",
                             n->be_pid};
            PQfreemem(n);
            co_return out;
        }
        auto ready = co_await s.wait(Want::read);
        if (!ready) {
            // Nothing is in flight, so running out of time leaves the session intact.
            if (ready.error().kind == ErrorKind::timeout)
                co_return std::unexpected(make_error(ErrorKind::timeout, "no notification arrived in time"));
            co_return s.fail(ready.error());
        }
    }
}

// The result includes the surrounding double quotes, with inner ones doubled: my"chan becomes
// "my""chan". The connection is needed for its encoding, and no round trip is made.
std::expected<std::string, Error> Connection::quote_identifier(std::string_view name) const {
    if (impl_->conn == nullptr)
        return std::unexpected(make_error(ErrorKind::connection, "connection is closed"));
    if (has_nul(name)) return std::unexpected(make_error(ErrorKind::usage, "identifier contains a NUL byte"));
    char* quoted = PQescapeIdentifier(impl_->conn, name.data(), name.size());
    if (quoted == nullptr) return std::unexpected(make_error(ErrorKind::usage, libpq_message(impl_->conn)));
    std::string out = quoted;
    PQfreemem(quoted);
    return out;
}

// Returns the value with its single quotes, so it's becomes 'it''s'. A value with backslashes
// comes back in the E'' form, so the result must be inserted whole, without further quotes.
std::expected<std::string, Error> Connection::quote_literal(std::string_view value) const {
    if (impl_->conn == nullptr)
        return std::unexpected(make_error(ErrorKind::connection, "connection is closed"));
    if (has_nul(value)) return std::unexpected(make_error(ErrorKind::usage, "literal contains a NUL byte"));
    char* quoted = PQescapeLiteral(impl_->conn, value.data(), value.size());
    if (quoted == nullptr) return std::unexpected(make_error(ErrorKind::usage, libpq_message(impl_->conn)));
    std::string out = quoted;
    PQfreemem(quoted);
    return out;
}

std::expected<std::string, Error> Connection::encrypt_password(std::string_view password,
                                                               std::string_view role) const {
    if (impl_->conn == nullptr)
        return std::unexpected(make_error(ErrorKind::connection, "connection is closed"));
    if (has_nul(password) || has_nul(role))
        return std::unexpected(make_error(ErrorKind::usage, "password or role contains a NUL byte"));
    // A string_view need not end in NUL and this libpq call takes no lengths, unlike the escaping
    // functions above.
    const std::string p(password), r(role);
    // Naming the algorithm keeps libpq from asking the server (a blocking round trip).
    char* verifier = PQencryptPasswordConn(impl_->conn, p.c_str(), r.c_str(), "scram-sha-256");
    if (verifier == nullptr) return std::unexpected(make_error(ErrorKind::usage, libpq_message(impl_->conn)));
    std::string out = verifier;
    PQfreemem(verifier);
    return out;
}

// Reads known state only, without touching the socket, so a server that left while the session was
// idle goes unnoticed until probe() or an operation reads.
bool Connection::broken() const {
    return impl_->broken || impl_->conn == nullptr || PQstatus(impl_->conn) != CONNECTION_OK;
}

bool Connection::probe() {
    Impl& s = *impl_;
    if (s.broken || s.conn == nullptr) return false;
    // Almost always nothing came while the session was idle: one peek says so without reading.
    const int fd = PQsocket(s.conn);
    if (fd >= 0 && PQstatus(s.conn) == CONNECTION_OK) {
        char byte;
        const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // No data and no end of stream means the session is still up. A result of 0 (end of
        // stream) or 1 (something arrived) needs the closer look below.
        if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    }
    // A server that went away has left an error message and an end of stream in the socket: the
    // first read takes the message, the second sees the end.
    for (int i = 0; i < 2 && PQstatus(s.conn) == CONNECTION_OK; ++i) {
        // Data alone is no failure: a notice or notification may be waiting. PQconsumeInput only
        // fills the buffer, and the PQisBusy call after it makes libpq parse what came.
        if (PQconsumeInput(s.conn) == 0) {
            s.broken = true;
            return false;
        }
        (void)PQisBusy(s.conn);
    }
    if (PQstatus(s.conn) != CONNECTION_OK) s.broken = true;
    return !s.broken;
}

// A failed transaction counts, as it stays open until it is rolled back, and so does a command in
// progress. A lost connection has an unknown status and gives false.
bool Connection::in_transaction() const {
    if (impl_->conn == nullptr) return false;
    const auto status = PQtransactionStatus(impl_->conn);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

int Connection::backend_pid() const {
    return impl_->conn != nullptr ? PQbackendPID(impl_->conn) : 0;
}

asio::any_io_executor Connection::get_executor() const {
    return impl_->executor;
}

// Drops the session at once without asking the server to cancel anything. Calling it again does
// nothing, and later operations report a broken connection.
void Connection::close() {
    impl_->finish();
}

}  // namespace pg
