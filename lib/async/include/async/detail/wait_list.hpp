#pragma once
// The parking machinery behind the lock and the channels: a waiting coroutine becomes a queued
// completion handler, woken by whoever changes the guarded state, on any thread.
//
// Rules every user follows: the owner's state, its wait lists and the `queued` flag of each
// waiter are touched only under the owner's mutex; handlers are never invoked under that mutex
// (they are collected in a `Wakeups` declared before the lock, which posts them once the lock is
// gone); a waiter is resumed through its own executor, never inline on the waker's thread.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace async::detail {

using WakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Completions gathered under a mutex and posted when the Wakeups object dies. Declare it before
// the lock so that the lock is released first.
class Wakeups {
  public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { post_all(); }

    void add(WakeHandler handler, boost::asio::any_io_executor executor, boost::system::error_code ec = {}) {
        items_.push_back(Item{std::move(handler), std::move(executor), ec});
    }

    void post_all() {
        auto items = std::move(items_);
        items_.clear();
        for (auto& item : items)
            boost::asio::post(item.executor,
                              [h = std::move(item.handler), ec = item.ec]() mutable { std::move(h)(ec); });
    }

  private:
    struct Item {
        WakeHandler handler;
        boost::asio::any_io_executor executor;
        boost::system::error_code ec;
    };
    std::vector<Item> items_;
};

// Base of a parked operation; `Self` is the concrete waiter type.
template <typename Self>
struct Waiter {
    // Optional only to construct it in place: Boost 1.81's any_completion_handler move
    // assignment recurses forever.
    std::optional<WakeHandler> handler;
    // Where the handler resumes (the erased handler's own executor cannot promise never to run
    // it inline).
    boost::asio::any_io_executor executor;
    bool queued = false;
    typename std::list<std::shared_ptr<Self>>::iterator pos{};
};

// FIFO of parked operations with O(1) removal of any member (for cancellation).
template <typename W>
class WaitList {
  public:
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    W& front() { return *items_.front(); }

    void push(std::shared_ptr<W> w) {
        w->queued = true;
        auto* raw = w.get();
        raw->pos = items_.insert(items_.end(), std::move(w));
    }

    std::shared_ptr<W> pop() {
        auto w = std::move(items_.front());
        items_.pop_front();
        w->queued = false;
        return w;
    }

    void remove(W& w) {
        items_.erase(w.pos);
        w.queued = false;
    }

    // Pops the front waiter and schedules its completion.
    std::shared_ptr<W> wake_front(Wakeups& wakeups, boost::system::error_code ec = {}) {
        auto w = pop();
        wakeups.add(std::move(*w->handler), std::move(w->executor), ec);
        return w;
    }

  private:
    std::list<std::shared_ptr<W>> items_;
};

// Parks `w` on `list` until a waker pops it, unless `ready(wakeups)` (called under `mutex`, it
// applies its effect itself) says the wait is already over. Returns operation_aborted when the
// wait was cancelled through the coroutine's cancellation slot (any cancellation type: a parked
// wait has no side effect to undo); `on_cancel(w, wakeups)` then runs under `mutex` after the
// removal so the owner can hand on what the waiter would have had. `keep` holds the owner alive
// for a late cancellation.
template <typename W, typename Ready, typename OnCancel>
boost::asio::awaitable<boost::system::error_code> park(std::shared_ptr<void> keep, std::mutex& mutex,
                                                       WaitList<W>& list, std::shared_ptr<W> w, Ready ready,
                                                       OnCancel on_cancel) {
    auto initiation = [&](auto handler) {
        Wakeups wakeups;
        std::lock_guard lock(mutex);
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        if (ready(wakeups)) {
            wakeups.add(WakeHandler(std::move(handler)), std::move(executor));
            return;
        }
        // Erase first: the erased handler puts its own cancellation state into the original
        // slot, so the hook belongs on the slot it offers in turn.
        w->handler.emplace(std::move(handler));
        auto slot = w->handler->get_cancellation_slot();
        if (slot.is_connected()) {
            slot.assign([keep, m = &mutex, l = &list, weak = std::weak_ptr<W>(w),
                         on_cancel](boost::asio::cancellation_type type) mutable {
                if (type == boost::asio::cancellation_type::none) return;
                Wakeups wk;
                std::lock_guard lk(*m);
                auto self = weak.lock();
                if (!self || !self->queued) return;  // already woken: the wake wins
                l->remove(*self);
                wk.add(std::move(*self->handler), std::move(self->executor),
                       boost::asio::error::operation_aborted);
                on_cancel(*self, wk);
            });
        }
        w->executor = std::move(executor);
        list.push(w);
    };
    auto [ec] =
        co_await boost::asio::async_initiate<const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>,
                                             void(boost::system::error_code)>(
            initiation, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
}

}  // namespace async::detail
