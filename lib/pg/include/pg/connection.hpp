#pragma once
// One PostgreSQL session over libpq's non-blocking API, driven by Asio: no call blocks a thread;
// every wait is on the socket with a deadline.
//
// Flow: `connect` → any number of `query` / `execute` / `batch` calls, one at a time → destroy.
// A Connection is used by one task at a time (a pool lease or a dedicated owner); it may move
// between the threads of one io_context between operations.
//
// Broken: any protocol or transport failure, a timeout and a cancelled operation leave the
// session in an unknown state, so the connection marks itself broken; every later operation fails
// at once with a `connection` error and a pool discards it. Server errors (a failed statement) do
// not break it.
//
// Parameters and statement text may not contain NUL bytes (libpq would cut them short): such
// input is refused with a `usage` error before anything is sent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pg/error.hpp"
#include "pg/result.hpp"
#include "pg/settings.hpp"
#include "pg/value.hpp"

namespace pg {

template <typename T>
using Task = boost::asio::awaitable<std::expected<T, Error>>;

using Duration = std::chrono::steady_clock::duration;

struct Notification {
    std::string channel;
    std::string payload;
    int sender_pid = 0;
};

// One statement of a pipeline: its text, its parameters and the format of its result columns.
struct Statement {
    std::string sql;
    std::vector<Param> params;
    Format results = Format::text;
    // Parsed and planned once per session, then run by name (PQsendPrepare the first time the
    // session meets this text with these parameter types): for a hot statement whose planning
    // costs the server more than running it. Each session keeps its own prepared statements,
    // which end with it.
    bool prepared = false;
};

// A statement with its arguments, each one Param (as for Connection::query).
template <typename... Args>
Statement statement(std::string sql, Args&&... args) {
    return Statement{std::move(sql), std::vector<Param>{Param(std::forward<Args>(args))...}};
}

// What each statement of a pipeline gave, in the order sent.
using Outcomes = std::vector<std::expected<Result, Error>>;

class Connection {
  public:
    // Opens a session (TimeZone UTC, DateStyle ISO, UTF8; see Settings). Fails with `connection`
    // carrying libpq's reason (refused, bad password, no such database, ...) or `timeout`.
    static Task<std::unique_ptr<Connection>> connect(boost::asio::any_io_executor executor,
                                                     const Settings& settings, Duration timeout);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One statement with $1..$n parameters (extended protocol), each argument one Param:
    //   co_await conn.query("select * from bots where id = $1 and user_id = $2", id, user_id);
    // A server error is returned as an Error of the SQLSTATE's kind and leaves the connection
    // usable.
    template <typename... Args>
    Task<Result> query(std::string sql, Args&&... args) {
        return query_params(std::move(sql), std::vector<Param>{Param(std::forward<Args>(args))...});
    }
    // The same, returning the number of rows the statement changed.
    template <typename... Args>
    Task<std::int64_t> execute(std::string sql, Args&&... args) {
        return execute_params(std::move(sql), std::vector<Param>{Param(std::forward<Args>(args))...});
    }
    // With a parameter list built at run time. (The variadic forms build the list outside any
    // coroutine: g++ 12 miscompiles braced lists inside co_await expressions.)
    // `results` asks for the result columns in text (the default) or binary format; see value.hpp
    // for the types that decode from binary.
    Task<Result> query_params(std::string sql, std::vector<Param> params, Format results = Format::text);
    Task<std::int64_t> execute_params(std::string sql, std::vector<Param> params);
    // Several parameterised statements in one round trip (libpq's pipeline mode): all are sent at
    // once, then all their results read. They run in order as one implicit transaction. Each
    // statement's own result or server error comes back in its place; after a failing statement
    // the later ones are not run and come back as `skipped` errors. A result nobody reads is
    // simply dropped. The outer error is for failures of the whole exchange (the connection broke,
    // the deadline passed, a NUL byte in any statement, refused before anything is sent).
    Task<Outcomes> pipeline(std::vector<Statement> statements);
    // Several statements in one text, without parameters (simple protocol). They run as one
    // implicit transaction unless the text has its own BEGIN/COMMIT; the first failing statement
    // ends the batch and is reported. Statements that refuse to run in a transaction block
    // (CREATE DATABASE, DROP DATABASE) must be alone in their batch.
    Task<void> batch(std::string sql);
    // A round trip with an empty statement: the cheapest proof that the session is alive.
    Task<void> ping();

    // LISTEN support, on a connection of its own (not a pooled one: a pool discards a session
    // that listened). `listen` quotes the channel name as an identifier.
    Task<void> listen(std::string_view channel);
    Task<void> unlisten(std::string_view channel);
    bool listening() const { return listening_; }
    // The next notification for a channel this session listens to. Notifications that arrived during queries
    // are returned first, in order. When none comes within `timeout` the result is a `timeout` error and the
    // connection stays usable. Notifications sent while no session listened are lost; after a `connection`
    // error, connect again and LISTEN again.
    Task<Notification> next_notification(Duration timeout);

    // Quoting for the few statements whose text must be built, by libpq's escaping for this
    // session's encoding: `"my-role"`, `'it''s'` (or an E'' literal for backslashes).
    std::expected<std::string, Error> quote_identifier(std::string_view name) const;
    std::expected<std::string, Error> quote_literal(std::string_view value) const;
    // A SCRAM-SHA-256 verifier for `password` of `role`, computed locally (the password is never
    // sent): for CREATE/ALTER ROLE ... PASSWORD '<verifier>'.
    std::expected<std::string, Error> encrypt_password(std::string_view password,
                                                       std::string_view role) const;

    // Deadline of each query, execute, batch and ping; default 30 s.
    void set_operation_timeout(Duration timeout) { operation_timeout_ = timeout; }

    bool broken() const;
    // Reads whatever the server sent while the session was idle, without waiting: false when the
    // session turns out closed (e.g. the server restarted), which also marks it broken.
    bool probe();
    // Inside a transaction block (or a failed one) between statements.
    bool in_transaction() const;
    int backend_pid() const;
    boost::asio::any_io_executor get_executor() const;

    // Drops the session immediately; the connection is broken afterwards.
    void close();

  private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    Task<std::vector<Result>> run(bool simple, std::string sql, std::vector<Param> params, Format results);

    std::unique_ptr<Impl> impl_;
    bool listening_ = false;
    Duration operation_timeout_ = std::chrono::seconds(30);
};

// Runs `body` between BEGIN and COMMIT on `conn`; any error of `body` (or of COMMIT) rolls the
// transaction back and is returned. `body` is called as `body(conn)` and returns Task<T>.
template <typename T, typename Body>
Task<T> in_transaction(Connection& conn, Body body) {
    if (auto begun = co_await conn.batch("BEGIN"); !begun) co_return std::unexpected(begun.error());
    std::expected<T, Error> result = co_await body(conn);
    if (!result) {
        if (!conn.broken()) (void)co_await conn.batch("ROLLBACK");
        co_return result;
    }
    if (auto committed = co_await conn.batch("COMMIT"); !committed)
        co_return std::unexpected(committed.error());
    co_return result;
}

}  // namespace pg
