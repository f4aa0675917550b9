#include "kube/runtime/scheduler.hpp"

#include <algorithm>

namespace kube::runtime {

namespace {

// std::push_heap and friends keep the greatest first: "greater" here is "due later".
struct Later {
    template <typename E>
    bool operator()(const E& a, const E& b) const {
        return a.at != b.at ? a.at > b.at : a.ticket > b.ticket;
    }
};

}  // namespace

void Scheduler::schedule(Slot slot, time_point at, bool change) {
    if (slot >= slots_.size()) slots_.resize(std::size_t{slot} + 1);
    State& s = slots_[slot];
    if (s.pending) {
        if (s.due <= at) return;
    } else {
        s.pending = true;
        ++pending_;
    }
    s.due = at;
    s.ticket = ++next_ticket_;
    const Entry e{at, s.ticket, slot};
    if (change && (in_order_.empty() || in_order_.back().at <= at)) {
        in_order_.push_back(e);
    } else {
        queue_.push_back(e);
        std::push_heap(queue_.begin(), queue_.end(), Later{});
    }
    if (in_order_.size() + queue_.size() > 2 * pending_ + 64) compact();
}

void Scheduler::forget(Slot slot) {
    if (!is_pending(slot)) return;
    slots_[slot].pending = false;
    --pending_;
}

void Scheduler::finished(Slot slot) {
    if (!is_running(slot)) return;
    slots_[slot].running = false;
    --running_;
}

const Scheduler::Entry* Scheduler::front(bool& in_order) const {
    const Entry* a = in_order_.empty() ? nullptr : &in_order_.front();
    const Entry* b = queue_.empty() ? nullptr : &queue_.front();
    in_order = a != nullptr && (b == nullptr || Later{}(*b, *a));
    return in_order ? a : b;
}

void Scheduler::pop_front() {
    bool in_order = false;
    if (front(in_order) == nullptr) return;
    if (in_order) {
        in_order_.pop_front();
    } else {
        std::pop_heap(queue_.begin(), queue_.end(), Later{});
        queue_.pop_back();
    }
}

const Scheduler::Entry* Scheduler::front_ready() {
    // Slots that run stay pending and are passed over; at most `concurrency` of them run, so
    // at most that many entries are set aside.
    bool in_order = false;
    while (const Entry* e = front(in_order)) {
        if (!current(*e)) {
            pop_front();
        } else if (slots_[e->slot].running) {
            held_.push_back(*e);
            pop_front();
        } else {
            return e;
        }
    }
    return nullptr;
}

void Scheduler::restore_held() {
    for (const Entry& e : held_) {
        queue_.push_back(e);
        std::push_heap(queue_.begin(), queue_.end(), Later{});
    }
    held_.clear();
}

std::optional<Scheduler::Slot> Scheduler::pop(time_point now) {
    if (running_ >= concurrency_) return std::nullopt;
    std::optional<Slot> out;
    if (const Entry* e = front_ready(); e && e->at <= now) {
        const Slot slot = e->slot;
        pop_front();
        State& s = slots_[slot];
        s.pending = false;
        --pending_;
        s.running = true;
        ++running_;
        out = slot;
    }
    restore_held();
    return out;
}

std::optional<Scheduler::time_point> Scheduler::next_due() {
    // With every pass slot taken nothing can start before a pass ends, and the end of a pass
    // wakes the controller anyway; a due time in the past here would make it spin.
    if (running_ >= concurrency_) return std::nullopt;
    std::optional<time_point> out;
    if (const Entry* e = front_ready()) out = e->at;
    restore_held();
    return out;
}

// Stale entries go when they reach the front; passes moved earlier again and again (a change,
// then a requeue far ahead, then another change...) could still pile them up behind it. The
// queues are rebuilt from their current entries once they hold more than twice what they must
// (schedule() checks).
void Scheduler::compact() {
    const auto stale = [this](const Entry& e) { return !current(e); };
    std::erase_if(in_order_, stale);
    std::erase_if(queue_, stale);
    std::make_heap(queue_.begin(), queue_.end(), Later{});
}

}  // namespace kube::runtime
