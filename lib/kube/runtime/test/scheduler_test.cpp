/*
 * Checks which slot the scheduler starts, and when, against times made up from a fixed start, so
 * nothing sleeps or reads a clock. A test makes slots due with changed() or requeue(), takes them
 * with pop(now) and ends a pass with finished(), which frees the slot and its place under the
 * concurrency bound. The short tests fix one rule each by hand. The last one feeds the same random
 * calls to the scheduler and to a plain scan over an array, and compares both after every step.
 */
#include "kube/runtime/scheduler.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kube::runtime::Scheduler;
using namespace std::chrono_literals;

const Scheduler::time_point t0{};
// Slot 7 goes into a Scheduler(4) below: the constructor's number bounds the passes running at
// once, not the slot numbers.
constexpr Scheduler::Slot A = 0, B = 1, C = 2, GONE = 7, BUSY = 3;

TEST(Scheduler, ChangesWhileRunningCoalesceIntoOneMorePass) {
    Scheduler s(4);
    s.changed(A, t0);
    ASSERT_EQ(s.pop(t0), A);
    for (int i = 0; i < 10; ++i) s.changed(A, t0 + 1ms);
    // The change was due at 1 ms and the clock stands at 1 s, so only the running pass holds it
    // back.
    EXPECT_EQ(s.pop(t0 + 1s), std::nullopt) << "a second pass must not start while one runs";
    EXPECT_EQ(s.pending(), 1u);
    s.finished(A);
    EXPECT_EQ(s.pop(t0 + 1s), A);
    s.finished(A);
    EXPECT_EQ(s.pop(t0 + 1s), std::nullopt);
}

TEST(Scheduler, EarlierOfChangeAndRequeueWins) {
    Scheduler s(1);
    s.requeue(A, t0 + 300s);
    EXPECT_EQ(s.pop(t0 + 1s), std::nullopt);
    s.changed(A, t0 + 2s);
    EXPECT_EQ(s.next_due(), t0 + 2s);
    s.requeue(A, t0 + 500s);  // later: ignored
    EXPECT_EQ(s.pop(t0 + 2s), A);
    s.finished(A);
    // The change took the place of the 300 s requeue and the 500 s one was dropped, so one pass
    // uses up all three calls.
    EXPECT_EQ(s.next_due(), std::nullopt);
}

TEST(Scheduler, ConcurrencyBoundAndDueOrder) {
    Scheduler s(2);
    // Added in an order other than that of their due times, so that popping in order of arrival
    // would fail.
    s.changed(C, t0 + 3ms);
    s.changed(A, t0 + 1ms);
    s.changed(B, t0 + 2ms);
    EXPECT_EQ(s.pop(t0 + 10ms), A);
    EXPECT_EQ(s.pop(t0 + 10ms), B);
    EXPECT_EQ(s.pop(t0 + 10ms), std::nullopt) << "two passes run already";
    s.finished(A);
    EXPECT_EQ(s.pop(t0 + 10ms), C);
}

TEST(Scheduler, NothingIsDueWhileEverySlotIsTaken) {
    Scheduler s(1);
    s.changed(A, t0);
    s.changed(B, t0);
    ASSERT_EQ(s.pop(t0), A);
    EXPECT_EQ(s.next_due(), std::nullopt) << "b cannot start before a ends: waiting for it would spin";
    s.finished(A);
    // B keeps the due time it came with, although that time may have passed while it waited.
    EXPECT_EQ(s.next_due(), t0);
}

TEST(Scheduler, ForgetDropsThePendingPassButNotTheRunningOne) {
    Scheduler s(4);
    s.requeue(GONE, t0 + 300s);
    s.forget(GONE);
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(s.next_due(), std::nullopt);

    s.changed(BUSY, t0);
    ASSERT_EQ(s.pop(t0), BUSY);
    // A change during the pass would normally bring one more; forget() takes that one away, and
    // finished() is still owed for the pass that runs.
    s.changed(BUSY, t0);
    s.forget(BUSY);
    EXPECT_TRUE(s.is_running(BUSY));
    s.finished(BUSY);
    EXPECT_EQ(s.pop(t0 + 1h), std::nullopt);
}

TEST(Scheduler, NextDueSkipsRunningKeys) {
    Scheduler s(4);
    s.changed(A, t0);
    ASSERT_EQ(s.pop(t0), A);
    // A is due first, at 1 ms, but cannot start while it runs; three places are free, so B's time
    // is the one to wait for.
    s.changed(A, t0 + 1ms);
    s.requeue(B, t0 + 5s);
    EXPECT_EQ(s.next_due(), t0 + 5s);
}

TEST(Scheduler, EqualTimesStartInTheOrderTheyCame) {
    Scheduler s(8);
    // Neither rising nor falling, so an order by slot number would show. The bound of 8 lets all
    // four start without a finished() between.
    for (Scheduler::Slot slot : {5u, 2u, 9u, 0u}) s.changed(slot, t0);
    std::vector<Scheduler::Slot> order;
    while (auto slot = s.pop(t0)) order.push_back(*slot);
    EXPECT_EQ(order, (std::vector<Scheduler::Slot>{5, 2, 9, 0}));
}

// Moving passes earlier and dropping them leaves old queue entries behind: they must never
// start a pass, and the queue must not grow without bound.
TEST(Scheduler, PassesMovedAndDroppedLeaveNothingBehind) {
    Scheduler s(1);
    for (int round = 0; round < 1000; ++round) {
        for (Scheduler::Slot slot = 0; slot < 10; ++slot) {
            s.requeue(slot, t0 + std::chrono::hours(100 + round));
            // Always earlier than the requeue above, so it moves the pass forward each round: in
            // round 0 from 100 h to 1000 s, in round 999 to 1 s.
            s.changed(slot, t0 + std::chrono::seconds(1000 - round));
            if (slot % 3 == 0) s.forget(slot);
        }
    }
    // Slots 0, 3, 6 and 9 were forgotten last, which leaves 10 - 4 = 6.
    EXPECT_EQ(s.pending(), 6u);
    std::vector<Scheduler::Slot> started;
    // Runs past the latest requeue, at 100 + 999 = 1099 h, so that a leftover entry would have its
    // chance to start a pass.
    for (auto now = t0; now < t0 + std::chrono::hours(2000); now += std::chrono::seconds(100)) {
        while (auto slot = s.pop(now)) {
            started.push_back(*slot);
            s.finished(*slot);
        }
    }
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<Scheduler::Slot>{1, 2, 4, 5, 7, 8})) << "each pending slot once, no dropped one";
    EXPECT_EQ(s.next_due(), std::nullopt);
}

// The scheduler against a model that looks at every slot each time: random changes (due when
// they come), requeues (before and after the changes pending), passes that start, end and get
// forgotten, under a clock that moves on; what starts, when the next pass is due and how many
// are pending must agree at every step.
TEST(Scheduler, AgreesWithAModelThatScansEverySlot) {
    struct Model {
        struct S {
            bool pending = false, running = false;
            Scheduler::time_point due{};
            std::uint64_t order = 0;
        };
        std::vector<S> slots = std::vector<S>(12);
        std::uint64_t next = 0;
        std::size_t concurrency = 3, running = 0;

        void schedule(Scheduler::Slot slot, Scheduler::time_point at) {
            S& s = slots[slot];
            // An equal time changes nothing either, so the slot keeps its earlier place among
            // those due together.
            if (s.pending && s.due <= at) return;
            // The running flag is carried over, as a slot can wait for its next pass while one
            // runs. A pass moved earlier gets a new order number and queues behind others due at
            // its new time.
            s = S{true, s.running, at, ++next};
        }
        const S* first(Scheduler::Slot& which) const {
            const S* best = nullptr;
            for (Scheduler::Slot i = 0; i < slots.size(); ++i) {
                const S& s = slots[i];
                if (!s.pending || s.running) continue;
                if (!best || s.due < best->due || (s.due == best->due && s.order < best->order)) {
                    best = &s;
                    which = i;
                }
            }
            return best;
        }
        std::optional<Scheduler::Slot> pop(Scheduler::time_point now) {
            Scheduler::Slot which = 0;
            // With all places taken there is no candidate, whatever is due; next_due() applies the
            // same rule.
            const S* s = running < concurrency ? first(which) : nullptr;
            if (!s || s->due > now) return std::nullopt;
            slots[which].pending = false;
            slots[which].running = true;
            ++running;
            return which;
        }
        std::optional<Scheduler::time_point> next_due() const {
            Scheduler::Slot which = 0;
            const S* s = running < concurrency ? first(which) : nullptr;
            return s ? std::optional(s->due) : std::nullopt;
        }
        std::size_t pending() const {
            return std::count_if(slots.begin(), slots.end(), [](const S& s) { return s.pending; });
        }
    };
    Model model;
    Scheduler s(model.concurrency);
    // A fixed seed: a failure at some step comes back at the same step.
    std::mt19937 rng(7);
    auto now = t0;
    for (int step = 0; step < 20000; ++step) {
        const auto slot = static_cast<Scheduler::Slot>(rng() % model.slots.size());
        switch (rng() % 6) {
            case 0:
            case 1:
                s.changed(slot, now);
                model.schedule(slot, now);
                break;
            case 2: {
                // From 10 ms before now to 29 ms after. The cast comes before the subtraction,
                // which would wrap around in unsigned arithmetic.
                const auto at = now + std::chrono::milliseconds(static_cast<int>(rng() % 40) - 10);
                s.requeue(slot, at);
                model.schedule(slot, at);
                break;
            }
            case 3:
                // A pass is ended only where the model has one running, so finished() is not
                // called for an idle slot.
                if (model.slots[slot].running) {
                    s.finished(slot);
                    model.slots[slot].running = false;
                    --model.running;
                }
                break;
            case 4:
                s.forget(slot);
                model.slots[slot].pending = false;
                break;
            default: now += std::chrono::milliseconds(rng() % 5); break;
        }
        // pop() changes both sides, so it is called once on each per step, and the two checks
        // after it see the state it left.
        ASSERT_EQ(s.pop(now), model.pop(now)) << "step " << step;
        ASSERT_EQ(s.next_due(), model.next_due()) << "step " << step;
        ASSERT_EQ(s.pending(), model.pending()) << "step " << step;
    }
}

}  // namespace
