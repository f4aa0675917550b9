#pragma once
// A bounded multi-producer, single-consumer channel (stop signals, batched writes).
//
//   auto [tx, rx] = async::mpsc::channel<Item>(64);
//   co_await tx.send(item);            // waits while the channel is full
//   tx.try_send(item);                 // never waits: Error::full when full
//   auto item = co_await rx.recv();    // std::nullopt once closed and drained
//
// Guarantees:
// - At most `capacity` items are queued; senders that wait are served in arrival order, and a
//   waiting sender's item enters the queue as soon as there is room, before any later send.
// - Items from one sender arrive in the order sent.
// - When every sender is gone the receiver gets what is queued, then std::nullopt. When the
//   receiver is gone, queued items are dropped and every send (waiting ones too) fails with
//   Error::closed; the item of a failed send is dropped.
// - Thread-safe; waits yield the thread. A waiting `send`/`recv` honours cancellation by
//   throwing boost::system::system_error(operation_aborted); a cancelled send's item is dropped,
//   a cancelled recv loses nothing.
//
// Caveats: one `recv` at a time (the receiver is not shared); a moved-from end may only be
// destroyed or assigned. Waits are resumed through their coroutine's executor: end them (or
// release the other end) before that io_context is destroyed.

#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "async/detail/wait_list.hpp"

namespace async::mpsc {

enum class Error { closed, full };

inline std::string_view to_string(Error e) {
    return e == Error::closed ? "channel closed" : "channel full";
}

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct SendWaiter : async::detail::Waiter<SendWaiter<T>> {
    std::optional<T> item;
    bool accepted = false;
};

template <typename T>
struct RecvWaiter : async::detail::Waiter<RecvWaiter<T>> {
    std::optional<T> item;
};

template <typename T>
struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    async::detail::WaitList<SendWaiter<T>> blocked;
    async::detail::WaitList<RecvWaiter<T>> parked;  // at most one

    // Under `mutex`: puts the item in if there is room, handing it straight to a waiting
    // receiver.
    bool offer(T& item, async::detail::Wakeups& wakeups) {
        if (!parked.empty()) {
            auto w = parked.wake_front(wakeups);
            w->item.emplace(std::move(item));
            return true;
        }
        if (queue.size() >= capacity || !blocked.empty()) return false;
        queue.push_back(std::move(item));
        return true;
    }

    // Under `mutex`: the next item, refilling from the first waiting sender.
    std::optional<T> take(async::detail::Wakeups& wakeups) {
        if (queue.empty()) return std::nullopt;
        std::optional<T> item(std::move(queue.front()));
        queue.pop_front();
        if (!blocked.empty()) {
            auto w = blocked.wake_front(wakeups);
            queue.push_back(std::move(*w->item));
            w->item.reset();
            w->accepted = true;
        }
        return item;
    }
};

}  // namespace detail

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

    // Queues the item, waiting while the channel is full; Error::closed when the receiver is
    // gone.
    boost::asio::awaitable<std::expected<void, Error>> send(T item) const {
        auto core = core_;
        auto waiter = std::make_shared<detail::SendWaiter<T>>();
        bool closed = false;
        bool queued_now = false;
        auto ec = co_await async::detail::park(
            core, core->mutex, core->blocked, waiter,
            [&](async::detail::Wakeups& wakeups) {
                if (!core->receiver_alive) return closed = true;
                if (core->offer(item, wakeups)) return queued_now = true;
                waiter->item.emplace(std::move(item));
                return false;
            },
            [](detail::SendWaiter<T>&, async::detail::Wakeups&) {});
        if (ec) throw boost::system::system_error(ec);
        if (closed || (!queued_now && !waiter->accepted)) co_return std::unexpected(Error::closed);
        co_return std::expected<void, Error>{};
    }

    // Never waits: Error::full when there is no room, Error::closed when the receiver is gone.
    std::expected<void, Error> try_send(T item) const {
        async::detail::Wakeups wakeups;
        std::lock_guard lock(core_->mutex);
        if (!core_->receiver_alive) return std::unexpected(Error::closed);
        if (!core_->offer(item, wakeups)) return std::unexpected(Error::full);
        return {};
    }

    bool is_closed() const {
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }

    void release() {
        if (!core_) return;
        auto core = std::move(core_);
        async::detail::Wakeups wakeups;
        std::lock_guard lock(core->mutex);
        if (--core->senders == 0 && !core->parked.empty()) core->parked.wake_front(wakeups);
    }

    std::shared_ptr<detail::Core<T>> core_;
};

template <typename T>
class Receiver {
  public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item; std::nullopt once every sender is gone and the queue is drained.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto core = core_;
        auto waiter = std::make_shared<detail::RecvWaiter<T>>();
        std::optional<T> ready;
        auto ec = co_await async::detail::park(
            core, core->mutex, core->parked, waiter,
            [&](async::detail::Wakeups& wakeups) {
                ready = core->take(wakeups);
                return ready.has_value() || core->senders == 0;
            },
            [](detail::RecvWaiter<T>&, async::detail::Wakeups&) {});
        if (ec) throw boost::system::system_error(ec);
        if (ready) co_return ready;
        co_return std::move(waiter->item);
    }

    // Waits for at least one item, then appends up to `max` items (at least 1) to `out`
    // without waiting again. Returns how many were appended; 0 means closed and drained.
    boost::asio::awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t max) {
        auto first = co_await recv();
        if (!first) co_return 0;
        out.push_back(std::move(*first));
        std::size_t n = 1;
        while (n < max) {
            auto more = try_recv();
            if (!more) break;
            out.push_back(std::move(*more));
            ++n;
        }
        co_return n;
    }

    // Without waiting.
    std::optional<T> try_recv() {
        async::detail::Wakeups wakeups;
        std::lock_guard lock(core_->mutex);
        return core_->take(wakeups);
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

    void release() {
        if (!core_) return;
        auto core = std::move(core_);
        std::deque<T> dropped;
        async::detail::Wakeups wakeups;
        std::lock_guard lock(core->mutex);
        core->receiver_alive = false;
        dropped.swap(core->queue);
        while (!core->blocked.empty()) core->blocked.wake_front(wakeups);  // not accepted: closed
    }

    std::shared_ptr<detail::Core<T>> core_;
};

// A channel queuing at most `capacity` items (at least 1; 0 throws std::invalid_argument).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("mpsc channel capacity must be at least 1");
    auto core = std::make_shared<detail::Core<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace async::mpsc
