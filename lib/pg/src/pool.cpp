/*
 * Shares a limited number of PostgreSQL connections among coroutines. A task takes an idle
 * connection, or a free slot to connect in, or queues until a slot is handed to it or its time
 * runs out. A lease returns its slot when it is released or destroyed, and the slot then goes to
 * the first waiter, to the idle list, or out of the count. One mutex guards this bookkeeping and
 * is not held across a co_await. Closing empties the idle list and the queue at once, while leased
 * connections are dropped as they come back.
 */
#include "pg/pool.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "log/log.hpp"

namespace pg {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so the cancelled
// loser of the wait in acquire() raises no exception.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// One task blocked in acquire. Its fields are guarded by the pool's mutex; the channel only wakes
// it (it is safe to signal from any thread).
struct Waiter {
    // The capacity of 1 lets a wake sent before the task starts receiving sit in the channel
    // instead of getting lost.
    explicit Waiter(asio::any_io_executor ex) : wake(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool granted = false;  // a slot was handed over, with `conn` or empty (connect)
    std::unique_ptr<Connection> conn;
};

struct Idle {
    std::unique_ptr<Connection> conn;
    // When the connection came back. acquire() compares it with idle_check_after to decide whether
    // a ping is due.
    Clock::time_point since;
};

}  // namespace

struct Pool::State {
    asio::any_io_executor executor;
    Settings settings;
    PoolOptions options;

    mutable std::mutex mutex;
    std::vector<Idle> idle;  // most recently returned last
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::size_t open = 0;  // slots taken: idle + leased + connecting
    bool closed = false;

    // Under the mutex: hands a freed slot (with a connection or without) to the first waiter, or
    // releases it. Returns the waiter to wake once the mutex is dropped.
    std::shared_ptr<Waiter> pass_slot(std::unique_ptr<Connection> conn) {
        // `open` falls only when the slot is truly given up. If a leased connection breaks while
        // `open` is 2 and a task waits, the slot changes hands and `open` stays 2; with nobody
        // waiting it drops to 1.
        if (waiters.empty()) {
            if (conn && !closed) {
                idle.push_back({std::move(conn), Clock::now()});
            } else {
                --open;
            }
            return nullptr;
        }
        auto w = std::move(waiters.front());
        waiters.pop_front();
        // The flag, not `conn`, marks the handover: `conn` may be null, and the waiter then opens
        // a connection of its own in the slot.
        w->granted = true;
        w->conn = std::move(conn);
        return w;
    }
};

Lease& Lease::operator=(Lease&& other) noexcept {
    // Assigning a lease to itself must not return the connection it is about to keep. Otherwise
    // the connection held so far goes back first, before the new one replaces it.
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

Lease::~Lease() {
    release();
}

void Lease::release() {
    if (pool_) pool_->give_back(std::move(conn_));
    // Clearing pool_ makes a second call do nothing, so an explicit release followed by the
    // destructor returns the slot once.
    pool_.reset();
    conn_.reset();
}

Pool::Pool(asio::any_io_executor executor, Settings settings, PoolOptions options)
    : state_(std::make_unique<State>()) {
    state_->executor = std::move(executor);
    state_->settings = std::move(settings);
    state_->options = options;
    // With a size of 0 no slot could ever exist, and each acquire would wait out its timeout.
    if (state_->options.max_size == 0) state_->options.max_size = 1;
}

// Defaulted here, where State is a complete type, because destroying the unique_ptr needs its
// definition.
Pool::~Pool() = default;

// acquire() calls shared_from_this(), which works only on a pool owned by a shared_ptr, as this
// one is from the start.
std::shared_ptr<Pool> Pool::create(asio::any_io_executor executor, Settings settings, PoolOptions options) {
    return std::shared_ptr<Pool>(new Pool(std::move(executor), std::move(settings), options));
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
    // A session left inside a transaction block would leak its half-done work into the next user's
    // statements, one that listened would pile up notifications nobody reads, and a broken one is
    // useless. They are dropped and their slot reused.
    if (conn && (conn->broken() || conn->in_transaction() || conn->listening())) conn.reset();
    std::shared_ptr<Waiter> wake;
    {
        std::lock_guard lock(state_->mutex);
        // close() has already emptied the queue, and acquire() adds nobody to it afterwards, so
        // the slot is just uncounted. The connection itself is destroyed after the mutex is
        // released.
        if (state_->closed) {
            --state_->open;
        } else {
            wake = state_->pass_slot(std::move(conn));
        }
    }
    if (wake) wake->wake.try_send(boost::system::error_code{});
}

Task<Lease> Pool::acquire() {
    State& s = *state_;
    const auto executor = co_await asio::this_coro::executor;
    // The deadline covers the wait for a slot only. The ping and the connect further down have
    // timeouts of their own.
    const auto deadline = Clock::now() + s.options.acquire_timeout;
    std::unique_ptr<Connection> conn;
    Clock::time_point idle_since{};
    bool have_slot = false;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) co_return std::unexpected(make_error(ErrorKind::pool_closed, "the pool is closed"));
        if (!s.idle.empty()) {
            // The newest entry is taken, so under light load the same few connections stay in use
            // and the older ones age.
            Idle entry = std::move(s.idle.back());
            s.idle.pop_back();
            have_slot = true;
            conn = std::move(entry.conn);
            idle_since = entry.since;
        }
        if (!have_slot && s.open < s.options.max_size) {
            // The slot is counted before the connection exists. Otherwise several tasks connecting
            // at once could together go past max_size.
            ++s.open;
            have_slot = true;
        }
        if (!have_slot) {
            // Shared by the queue and this task: a give_back() that has already taken the waiter
            // off the queue can still signal it, even if this task has finished meanwhile.
            waiter = std::make_shared<Waiter>(executor);
            s.waiters.push_back(waiter);
        }
    }

    if (waiter) {
        asio::steady_timer timer(executor, deadline);
        (void)co_await (waiter->wake.async_receive(use) || timer.async_wait(use));
        std::lock_guard lock(s.mutex);
        // The signal and the timer can race, so `granted`, read under the mutex, decides and not
        // which of them ended the wait. A slot handed over just as the timer fires is still taken;
        // ignoring it would lose the slot for good.
        if (waiter->granted) {
            have_slot = true;
            conn = std::move(waiter->conn);
            // The connection comes straight from another lease, so its idle time starts now.
            idle_since = Clock::now();
        } else {
            // Leaving the queue keeps a later give_back() from handing a slot to a task that is
            // gone. After close() the queue is empty, this removes nothing, and the closed flag
            // tells the two errors apart.
            std::erase(s.waiters, waiter);
            if (s.closed) co_return std::unexpected(make_error(ErrorKind::pool_closed, "the pool is closed"));
            co_return std::unexpected(make_error(
                ErrorKind::pool_exhausted,
                "no connection became free within " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(s.options.acquire_timeout)
                            .count()) +
                    " ms"));
        }
    }

    // Keeps the pool alive through the ping and the connect, then moves into the lease.
    auto self = shared_from_this();
    // From here on this task owns a slot; a Lease gives it back in every outcome.
    if (conn && !conn->probe()) conn.reset();
    // Only a connection that sat idle long enough pays for a round trip to the server. The ping
    // runs under its own timeout, and the normal one is put back before the connection is used. A
    // failed ping costs the connection but not the slot, so control falls through to a fresh
    // connect.
    if (conn && Clock::now() - idle_since >= s.options.idle_check_after) {
        conn->set_operation_timeout(s.options.ping_timeout);
        auto alive = co_await conn->ping();
        conn->set_operation_timeout(s.options.operation_timeout);
        if (!alive) {
            logging::debug("discarding idle postgres connection", {{"error", alive.error().text()}});
            conn.reset();
        }
    }
    if (!conn) {
        auto opened = co_await Connection::connect(s.executor, s.settings, s.options.connect_timeout);
        if (!opened) {
            // The slot goes back without a connection: the next waiter gets it and tries to
            // connect itself, or `open` drops by one.
            give_back(nullptr);
            co_return std::unexpected(std::move(opened.error()));
        }
        conn = std::move(*opened);
        conn->set_operation_timeout(s.options.operation_timeout);
    }
    co_return Lease(std::move(self), std::move(conn));
}

// The lease lives in this coroutine's frame, so the connection is held until the inner query has
// finished and returns to the pool as the coroutine ends. An error from acquire() is passed on
// unchanged. The three wrappers below work the same way.
Task<Result> Pool::query_params(std::string sql, std::vector<Param> params, Format results) {
    auto lease = co_await acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_return co_await (*lease)->query_params(std::move(sql), std::move(params), results);
}

Task<Outcomes> Pool::pipeline(std::vector<Statement> statements) {
    auto lease = co_await acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_return co_await (*lease)->pipeline(std::move(statements));
}

Task<std::int64_t> Pool::execute_params(std::string sql, std::vector<Param> params) {
    auto lease = co_await acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_return co_await (*lease)->execute_params(std::move(sql), std::move(params));
}

Task<void> Pool::batch(std::string sql) {
    auto lease = co_await acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_return co_await (*lease)->batch(std::move(sql));
}

void Pool::close() {
    std::vector<Idle> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        idle.swap(state_->idle);
        waiters.swap(state_->waiters);
        // Only idle slots are uncounted here. With 5 open and 2 idle this leaves 3, and each of
        // those comes off in give_back().
        state_->open -= idle.size();
    }
    // The woken tasks find `granted` false and `closed` true, and return pool_closed without
    // waiting for their deadline.
    for (auto& w : waiters) w->wake.try_send(boost::system::error_code{});
}

// All three numbers are read under one lock, so they describe the same moment.
Pool::Stats Pool::stats() const {
    std::lock_guard lock(state_->mutex);
    return Stats{state_->open, state_->idle.size(), state_->waiters.size()};
}

// Settings and options do not change after construction, so both getters read them without the
// mutex.
const Settings& Pool::settings() const {
    return state_->settings;
}
const PoolOptions& Pool::options() const {
    return state_->options;
}

}  // namespace pg
