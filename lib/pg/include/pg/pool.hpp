#pragma once
// A fixed-size pool of PostgreSQL connections, shared by the tasks of one io_context (any number of
// threads).
//
//   auto pool = pg::Pool::create(io.get_executor(), settings, {.max_size = 8});
//   auto rows = co_await pool->query("select name from bots where id = $1", id);   // one-off
//   auto lease = co_await pool->acquire();           // several statements on one session
//   if (!lease) return ...;                          // pool_exhausted, pool_closed, connection, ...
//   auto quoted = (*lease)->quote_identifier(name);
//
// Guarantees:
// - At most `max_size` sessions exist at once; they are opened lazily, when a task needs one and
//   none is idle.
// - `acquire` waits at most `acquire_timeout` for a connection to free up, then fails with
//   `pool_exhausted`. Waiters are served in arrival order.
// - A connection comes back through its Lease's destructor. It is discarded (its slot freed for a
//   new session) when it broke, when it is still inside a transaction block, when it listened to
//   a channel, or when the pool was closed.
// - Before reuse every idle connection is checked without a round trip (a closed socket shows up
//   at once, e.g. after a server restart); one idle longer than `idle_check_after` is also pinged.
//   A failed check costs the caller nothing but a fresh connect.
// - No retry: a statement that fails on a connection that breaks under it returns that failure;
//   the next acquire gets a new session.
// - `close` fails every waiter and later acquire with `pool_closed`; leases still out stay usable
//   until dropped.
// - The sessions' sockets belong to `executor`'s io_context: drop the pool (and its leases) before
//   that io_context is destroyed.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "pg/connection.hpp"

namespace pg {

struct PoolOptions {
    std::size_t max_size = 8;
    Duration acquire_timeout = std::chrono::seconds(5);
    Duration connect_timeout = std::chrono::seconds(10);
    Duration operation_timeout = std::chrono::seconds(30);  // per query, execute, batch
    Duration idle_check_after = std::chrono::seconds(30);
    Duration ping_timeout = std::chrono::seconds(5);
};

class Pool;

// Exclusive use of one pooled connection; returns it when destroyed (or on `release`).
class Lease {
  public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    explicit operator bool() const { return conn_ != nullptr; }
    void release();

  private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
  public:
    struct Stats {
        std::size_t open = 0;     // sessions open or being opened
        std::size_t idle = 0;     // of those, waiting in the pool
        std::size_t waiting = 0;  // tasks waiting in acquire
    };

    static std::shared_ptr<Pool> create(boost::asio::any_io_executor executor, Settings settings,
                                        PoolOptions options = {});
    ~Pool();

    Task<Lease> acquire();

    // One statement on a connection of its own, returned at once (arguments as for
    // Connection::query).
    template <typename... Args>
    Task<Result> query(std::string sql, Args&&... args) {
        return query_params(std::move(sql), std::vector<Param>{Param(std::forward<Args>(args))...});
    }
    template <typename... Args>
    Task<std::int64_t> execute(std::string sql, Args&&... args) {
        return execute_params(std::move(sql), std::vector<Param>{Param(std::forward<Args>(args))...});
    }
    Task<Result> query_params(std::string sql, std::vector<Param> params, Format results = Format::text);
    Task<std::int64_t> execute_params(std::string sql, std::vector<Param> params);
    Task<void> batch(std::string sql);
    // Connection::pipeline on a connection of its own, returned before the outcomes are handed
    // back (the Results do not need it).
    Task<Outcomes> pipeline(std::vector<Statement> statements);

    void close();
    Stats stats() const;
    const Settings& settings() const;
    const PoolOptions& options() const;

    struct State;

  private:
    friend class Lease;
    Pool(boost::asio::any_io_executor executor, Settings settings, PoolOptions options);
    void give_back(std::unique_ptr<Connection> conn);
    std::unique_ptr<State> state_;
};

}  // namespace pg
