#pragma once
// A bounded broadcast channel: one ring of entries, any number of senders and receivers.
//
//   auto tx = async::broadcast::make_sender<LogEntry>(256);
//   auto rx = tx.subscribe();                     // sees what is sent from now on
//   tx.send(LogEntry{...});                       // never waits
//   auto entry = co_await rx.recv();              // std::shared_ptr<const LogEntry> or an error
//
// Flow and guarantees:
// - `send` never waits. The ring holds the last `capacity` entries; a new entry overwrites the
//   oldest. With no receiver at all the entry is dropped (nobody could ever read it).
// - Each receiver gets every entry sent after it subscribed, in send order (entries sent from
//   several threads are ordered by the channel's mutex).
// - A receiver whose unread entries were overwritten gets, on its next `recv`, the error
//   `lagged` with the number of entries it missed; it then continues from the oldest entry
//   still held (callers that want a gapless stream end it there).
// - When the last sender is released, each receiver first gets what is left for it and then
//   `closed`, on every later `recv` too.
// - An entry is stored once as std::shared_ptr<const T> and handed to every receiver as the same
//   pointer: fan-out copies nothing, and the memory held for a channel is bounded by its
//   capacity whatever the number of receivers.
// - Thread-safe: senders and receivers may live on different threads and executors. A waiting
//   `recv` yields its thread and is resumed through its own executor.
// - A waiting `recv` honours cancellation by throwing boost::system::system_error
//   (operation_aborted), as cancelled use_awaitable operations do; no entry is lost by that.
//
// Caveats: one `recv` at a time per receiver object (use `resubscribe` for another reader); a
// moved-from sender or receiver may only be destroyed or assigned. A waiting receiver is resumed
// through its coroutine's executor, so release the senders (or end the waits) before the
// io_context that runs the receivers is destroyed, as with any Asio object.

#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/detail/wait_list.hpp"

namespace async::broadcast {

struct RecvError {
    enum class Kind { closed, lagged };
    Kind kind;
    std::uint64_t missed = 0;  // for lagged: entries overwritten before this receiver read them

    // "channel closed" / "receiver lagged behind by N entries"
    std::string text() const {
        if (kind == Kind::closed) return "channel closed";
        return "receiver lagged behind by " + std::to_string(missed) + " entries";
    }
};

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct RecvWaiter : async::detail::Waiter<RecvWaiter<T>> {
    std::shared_ptr<const T> value;  // handed over by a send; empty on closure
    std::uint64_t* next = nullptr;   // the receiver's position, moved on at the hand-over
};

template <typename T>
struct Core {
    explicit Core(std::size_t cap) : capacity(cap), ring(cap) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::vector<std::shared_ptr<const T>> ring;
    std::uint64_t head = 0;  // sequence number the next entry gets
    std::size_t senders = 0;
    std::size_t receivers = 0;
    async::detail::WaitList<RecvWaiter<T>> parked;

    bool closed() const { return senders == 0; }

    // Under `mutex`: the receiver's next result without waiting, if there is one.
    std::optional<std::expected<std::shared_ptr<const T>, RecvError>> take(std::uint64_t& next) {
        if (head - next > capacity) {
            const auto oldest = head - capacity;
            const auto missed = oldest - next;
            next = oldest;
            return std::unexpected(RecvError{RecvError::Kind::lagged, missed});
        }
        if (next < head) return ring[next++ % capacity];
        if (closed()) return std::unexpected(RecvError{RecvError::Kind::closed});
        return std::nullopt;
    }
};

}  // namespace detail

template <typename T>
class Receiver {
  public:
    using Result = std::expected<std::shared_ptr<const T>, RecvError>;

    Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            next_ = other.next_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next entry, `lagged` or `closed`; waits while there is nothing new.
    boost::asio::awaitable<Result> recv() {
        auto core = core_;
        {
            std::lock_guard lock(core->mutex);
            if (auto r = core->take(next_)) co_return std::move(*r);
        }
        auto waiter = std::make_shared<detail::RecvWaiter<T>>();
        waiter->next = &next_;
        std::optional<Result> ready;
        auto ec = co_await async::detail::park(
            core, core->mutex, core->parked, waiter,
            [&](async::detail::Wakeups&) {
                ready = core->take(next_);
                return ready.has_value();
            },
            [](detail::RecvWaiter<T>&, async::detail::Wakeups&) {});
        if (ec) throw boost::system::system_error(ec);
        if (ready) co_return std::move(*ready);
        if (!waiter->value) co_return std::unexpected(RecvError{RecvError::Kind::closed});
        co_return std::move(waiter->value);
    }

    // Without waiting: absent when nothing is there yet.
    std::optional<Result> try_recv() {
        std::lock_guard lock(core_->mutex);
        return core_->take(next_);
    }

    // A new receiver on the same channel that sees what is sent from now on.
    Receiver resubscribe() const { return Receiver(core_); }

  private:
    friend class Sender<T>;
    explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        next_ = core_->head;
    }

    void release() {
        if (!core_) return;
        std::vector<std::shared_ptr<const T>> dropped;
        {
            std::lock_guard lock(core_->mutex);
            if (--core_->receivers == 0) {
                // Nobody can read the ring any more: later receivers start at the head.
                dropped.swap(core_->ring);
                core_->ring.resize(core_->capacity);
            }
        }
        core_.reset();
    }

    std::shared_ptr<detail::Core<T>> core_;
    std::uint64_t next_ = 0;
};

// The sending end; copies share the channel, which closes when the last one is released.
template <typename T>
class Sender {
  public:
    Sender(const Sender& other) : core_(other.core_) {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { release(); }

    // Stores the entry and wakes the waiting receivers. Returns the number of receivers
    // that will see it (0: it was dropped).
    std::size_t send(std::shared_ptr<const T> entry) const {
        std::shared_ptr<const T> overwritten;
        std::vector<std::shared_ptr<detail::RecvWaiter<T>>> woken;
        std::uint64_t seq = 0;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->receivers == 0) return 0;
            receivers = core_->receivers;
            seq = core_->head++;
            overwritten = std::exchange(core_->ring[seq % core_->capacity], entry);
            // Only the unparking happens under the lock: every receiver's recv, on any thread,
            // waits for this mutex, and one entry may wake thousands of them.
            woken.reserve(core_->parked.size());
            while (!core_->parked.empty()) woken.push_back(core_->parked.pop());
        }
        // Unparked waiters belong to nobody else now (a late cancellation sees them as woken),
        // and their receivers resume only through the posts below.
        async::detail::Wakeups wakeups;
        for (auto& w : woken) {
            w->value = entry;
            *w->next = seq + 1;
            wakeups.add(std::move(*w->handler), std::move(w->executor));
        }
        return receivers;
    }
    std::size_t send(T entry) const { return send(std::make_shared<const T>(std::move(entry))); }

    Receiver<T> subscribe() const { return Receiver<T>(core_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }
    std::size_t capacity() const { return core_->capacity; }

  private:
    template <typename U>
    friend Sender<U> make_sender(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }

    void release() {
        if (!core_) return;
        auto core = std::move(core_);  // may be the last reference: outlives the lock below
        async::detail::Wakeups wakeups;
        std::lock_guard lock(core->mutex);
        if (--core->senders == 0) {
            while (!core->parked.empty()) core->parked.wake_front(wakeups);  // empty value: closed
        }
    }

    std::shared_ptr<detail::Core<T>> core_;
};

// A channel holding at most `capacity` entries (at least 1; 0 throws std::invalid_argument),
// with its first sender and no receiver yet.
template <typename T>
Sender<T> make_sender(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be at least 1");
    return Sender<T>(std::make_shared<detail::Core<T>>(capacity));
}

}  // namespace async::broadcast
