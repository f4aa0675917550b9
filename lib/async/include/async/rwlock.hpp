#pragma once
// An asynchronous read-write lock for coroutines.
//
//   auto guard = co_await lock.lock_shared();   // many readers at once
//   auto guard = co_await lock.lock();          // one writer, no readers
//
// Flow: a coroutine that cannot take the lock parks and yields its thread; it is resumed
// through its own executor once the lock is handed to it. Releasing (a guard's destruction or
// `unlock()`) never waits.
//
// Guarantees:
// - Safe to use from any number of threads of one or several executors.
// - Writer-preferring and fair: once a writer waits, later readers queue behind it, so a stream
//   of readers cannot starve writers; waiters are served in arrival order, a run of readers at
//   the head of the queue entering together.
// - A waiting `lock`/`lock_shared` honours cancellation (any type, e.g. from a deadline) by
//   leaving the queue and throwing boost::system::system_error(operation_aborted), as every
//   cancelled use_awaitable operation does. A cancellation that races with the hand-over loses:
//   the coroutine then resumes holding the lock.
//
// Caveats: not recursive (a holder that locks again waits for itself). Guards may outlive the
// RwLock object; a coroutine still waiting when the RwLock is destroyed is never resumed, so
// destroy a lock only when nobody waits for it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace async {

namespace detail {
struct RwCore;
}

class RwLock {
  public:
    // Held shared ownership; releases on destruction.
    class SharedGuard {
      public:
        SharedGuard(SharedGuard&& other) noexcept = default;
        SharedGuard& operator=(SharedGuard&& other) noexcept;
        SharedGuard(const SharedGuard&) = delete;
        SharedGuard& operator=(const SharedGuard&) = delete;
        ~SharedGuard() { unlock(); }
        // Releases early; later calls do nothing.
        void unlock();
        bool owns_lock() const { return core_ != nullptr; }

      private:
        friend class RwLock;
        explicit SharedGuard(std::shared_ptr<detail::RwCore> core) : core_(std::move(core)) {}
        std::shared_ptr<detail::RwCore> core_;
    };

    // Held exclusive ownership; releases on destruction.
    class UniqueGuard {
      public:
        UniqueGuard(UniqueGuard&& other) noexcept = default;
        UniqueGuard& operator=(UniqueGuard&& other) noexcept;
        UniqueGuard(const UniqueGuard&) = delete;
        UniqueGuard& operator=(const UniqueGuard&) = delete;
        ~UniqueGuard() { unlock(); }
        void unlock();
        bool owns_lock() const { return core_ != nullptr; }

      private:
        friend class RwLock;
        explicit UniqueGuard(std::shared_ptr<detail::RwCore> core) : core_(std::move(core)) {}
        std::shared_ptr<detail::RwCore> core_;
    };

    RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;
    ~RwLock();

    boost::asio::awaitable<SharedGuard> lock_shared();
    boost::asio::awaitable<UniqueGuard> lock();

    // Without waiting; absent when the lock is not free for this kind of use right now.
    std::optional<SharedGuard> try_lock_shared();
    std::optional<UniqueGuard> try_lock();

  private:
    std::shared_ptr<detail::RwCore> core_;
};

// A value guarded by an RwLock: the guards give access to it only while they hold the lock.
template <typename T>
class RwLocked {
  public:
    class ReadGuard {
      public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

      private:
        friend class RwLocked;
        ReadGuard(RwLock::SharedGuard g, const T* v) : guard_(std::move(g)), value_(v) {}
        RwLock::SharedGuard guard_;
        const T* value_;
    };
    class WriteGuard {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class RwLocked;
        WriteGuard(RwLock::UniqueGuard g, T* v) : guard_(std::move(g)), value_(v) {}
        RwLock::UniqueGuard guard_;
        T* value_;
    };

    template <typename... Args>
    explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    boost::asio::awaitable<ReadGuard> read() { co_return ReadGuard(co_await lock_.lock_shared(), &value_); }
    boost::asio::awaitable<WriteGuard> write() { co_return WriteGuard(co_await lock_.lock(), &value_); }

  private:
    RwLock lock_;
    T value_;
};

}  // namespace async
