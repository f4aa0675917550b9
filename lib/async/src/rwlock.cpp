/*
 * Implements a reader-writer lock whose waiting coroutines are queued instead of blocking a
 * thread. A caller first tries the fast path under the mutex; failing that, it parks a waiter in
 * the queue and is let in by grant(), which runs on each release and when a waiter gives up.
 * Guards and waiting coroutines share one RwCore, so it outlives the RwLock if they do. Ownership
 * is recorded in the core before a waiter is woken, so a woken coroutine just wraps it in a guard.
 */
#include "async/rwlock.hpp"

#include <boost/system/system_error.hpp>

#include "async/detail/wait_list.hpp"

namespace async {
namespace detail {

struct RwWaiter : Waiter<RwWaiter> {
    bool writer = false;
};

struct RwCore {
    std::mutex mutex;
    std::size_t readers = 0;  // holders of shared ownership
    bool writer = false;      // exclusive ownership held
    // Follows the number of writers in the queue: raised when one parks, lowered when it is
    // granted the lock or gives up. Left too high, it would make can_read() refuse new readers for
    // good.
    std::size_t waiting_writers = 0;
    WaitList<RwWaiter> queue;

    bool can_read() const { return !writer && waiting_writers == 0; }
    bool can_write() const { return !writer && readers == 0 && queue.empty(); }

    // Hands the lock to the head of the queue: one writer, or the run of readers before the
    // next writer.
    void grant(Wakeups& wakeups) {
        // With R R W R queued and nobody inside, two rounds raise readers to 2 and the third stops
        // at W because readers is not 0; the last R stays behind it.
        while (!queue.empty()) {
            auto& next = queue.front();
            if (next.writer) {
                if (!writer && readers == 0) {
                    writer = true;
                    --waiting_writers;
                    queue.wake_front(wakeups);
                }
                return;
            }
            if (writer) return;
            ++readers;
            queue.wake_front(wakeups);
        }
    }

    void unlock_shared() {
        // Declared before the lock, so it is destroyed after the mutex is released.
        Wakeups wakeups;
        std::lock_guard lock(mutex);
        --readers;
        grant(wakeups);
    }

    void unlock() {
        Wakeups wakeups;
        std::lock_guard lock(mutex);
        writer = false;
        grant(wakeups);
    }
};

}  // namespace detail

RwLock::RwLock() : core_(std::make_shared<detail::RwCore>()) {}
RwLock::~RwLock() = default;

RwLock::SharedGuard& RwLock::SharedGuard::operator=(SharedGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
    }
    return *this;
}

void RwLock::SharedGuard::unlock() {
    // Moving core_ out leaves it null, so a second unlock() releases nothing.
    if (auto core = std::move(core_)) core->unlock_shared();
}

RwLock::UniqueGuard& RwLock::UniqueGuard::operator=(UniqueGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        core_ = std::move(other.core_);
    }
    return *this;
}

void RwLock::UniqueGuard::unlock() {
    if (auto core = std::move(core_)) core->unlock();
}

std::optional<RwLock::SharedGuard> RwLock::try_lock_shared() {
    std::lock_guard lock(core_->mutex);
    if (!core_->can_read()) return std::nullopt;
    ++core_->readers;
    return SharedGuard(core_);
}

std::optional<RwLock::UniqueGuard> RwLock::try_lock() {
    std::lock_guard lock(core_->mutex);
    if (!core_->can_write()) return std::nullopt;
    core_->writer = true;
    return UniqueGuard(core_);
}

boost::asio::awaitable<RwLock::SharedGuard> RwLock::lock_shared() {
    if (auto guard = try_lock_shared()) co_return std::move(*guard);
    auto core = core_;
    auto waiter = std::make_shared<detail::RwWaiter>();
    auto ec = co_await detail::park(
        core, core->mutex, core->queue, waiter,
        [&](detail::Wakeups&) {
            // Checked again, because the lock may have changed hands since try_lock_shared()
            // returned.
            if (!core->can_read()) return false;
            ++core->readers;
            return true;
        },
        [c = core.get()](detail::RwWaiter&, detail::Wakeups& wakeups) { c->grant(wakeups); });
    if (ec) throw boost::system::system_error(ec);
    co_return SharedGuard(std::move(core));
}

boost::asio::awaitable<RwLock::UniqueGuard> RwLock::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    auto core = core_;
    auto waiter = std::make_shared<detail::RwWaiter>();
    waiter->writer = true;
    auto ec = co_await detail::park(
        core, core->mutex, core->queue, waiter,
        [&](detail::Wakeups&) {
            if (!core->can_write()) {
                ++core->waiting_writers;
                return false;
            }
            core->writer = true;
            return true;
        },
        [c = core.get()](detail::RwWaiter&, detail::Wakeups& wakeups) {
            // A writer that stops waiting has to come off the count; grant() then lets in the
            // readers that were queued behind it.
            --c->waiting_writers;
            c->grant(wakeups);
        });
    if (ec) throw boost::system::system_error(ec);
    co_return UniqueGuard(std::move(core));
}

}  // namespace async
