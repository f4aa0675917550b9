#pragma once
// Decides which object's reconcile pass runs when. No I/O and no clock of its own: the controller
// feeds it changes, requeue times and finished passes, and asks it what to start.
//
// Objects are known by slot: a small number the controller gives each object it holds, so that
// a pass scheduled, started and finished costs no hashing and no allocation (a controller makes
// thousands of them at its first list).
//
// Guarantees:
// - never two passes at once for one slot;
// - a change that arrives while the slot's pass runs is kept and starts one more pass when the
//   running one ends, however many changes came (coalescing);
// - of a pending change and a requeue time, the earlier wins;
// - at most `concurrency` passes run at once;
// - ready slots start in the order they became due (the order they were scheduled in, among
//   equal times).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kube::runtime {

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    using time_point = Clock::time_point;
    using Slot = std::uint32_t;

    explicit Scheduler(std::size_t concurrency) : concurrency_(concurrency == 0 ? 1 : concurrency) {}

    // Room for slots below `n` without growing on the way.
    void reserve(std::size_t n) { slots_.reserve(n); }

    // The object changed: a pass is due now.
    void changed(Slot slot, time_point now) { schedule(slot, now, true); }

    // A pass is due at `at`, unless one is due earlier already.
    void requeue(Slot slot, time_point at) { schedule(slot, at, false); }

    // The object is gone: drop its pending pass. A pass that runs now still ends normally.
    void forget(Slot slot);

    // The slot whose pass should start now, if any; it counts as running until finished().
    std::optional<Slot> pop(time_point now);

    // The pass of `slot` ended; a change that came meanwhile is due now.
    void finished(Slot slot);

    // The time of the earliest pending pass that could start (its slot not running, a pass
    // free to start), if any.
    std::optional<time_point> next_due();

    bool is_running(Slot slot) const { return slot < slots_.size() && slots_[slot].running; }
    bool is_pending(Slot slot) const { return slot < slots_.size() && slots_[slot].pending; }
    std::size_t pending() const { return pending_; }
    std::size_t running() const { return running_; }

private:
    struct State {
        time_point due{};
        std::uint64_t ticket = 0;  // of the queue entry that holds `due`
        bool pending = false;
        bool running = false;
    };
    // An entry of the queue; it stands for its slot's pending pass only while the slot's ticket
    // is its own. A pass moved earlier or dropped leaves its old entry behind, stale, to be
    // thrown away when it comes to the front.
    struct Entry {
        time_point at;
        std::uint64_t ticket;
        Slot slot;
    };

    void schedule(Slot slot, time_point at, bool change);
    bool current(const Entry& e) const { return slots_[e.slot].pending && slots_[e.slot].ticket == e.ticket; }
    // The earliest entry of the two queues (null when both are empty), and whether it is the
    // first of `in_order_`.
    const Entry* front(bool& in_order) const;
    // The front entry that is current and whose slot is not running, stale entries before it
    // dropped; entries of running slots are set aside in `held_` (put back by restore_held()).
    const Entry* front_ready();
    void restore_held();
    void pop_front();
    void compact();

    std::size_t concurrency_;
    std::vector<State> slots_;
    // Changes, in the order they came: each is due when it comes, so this is due order too, and
    // a list's thousand changes go in and out at the ends instead of through the heap. Requeue
    // times (and a change that would come before the last one, from a clock that went back) go
    // to `queue_`.
    std::deque<Entry> in_order_;
    std::vector<Entry> queue_;  // a binary heap, earliest (then lowest ticket) first
    std::vector<Entry> held_;
    std::uint64_t next_ticket_ = 0;
    std::size_t pending_ = 0;
    std::size_t running_ = 0;
};

}  // namespace kube::runtime
