#include "kube/runtime/scheduler.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kube::runtime::Scheduler;
using namespace std::chrono_literals;

const Scheduler::time_point t0{};
constexpr Scheduler::Slot A = 0, B = 1, C = 2, GONE = 7, BUSY = 3;

TEST(Scheduler, ChangesWhileRunningCoalesceIntoOneMorePass) {
    Scheduler s(4);
    s.changed(A, t0);
    ASSERT_EQ(s.pop(t0), A);
    for (int i = 0; i < 10; ++i) s.changed(A, t0 + 1ms);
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
    EXPECT_EQ(s.next_due(), std::nullopt);
}

TEST(Scheduler, ConcurrencyBoundAndDueOrder) {
    Scheduler s(2);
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
    s.changed(A, t0 + 1ms);
    s.requeue(B, t0 + 5s);
    EXPECT_EQ(s.next_due(), t0 + 5s);
}

TEST(Scheduler, EqualTimesStartInTheOrderTheyCame) {
    Scheduler s(8);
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
            s.changed(slot, t0 + std::chrono::seconds(1000 - round));
            if (slot % 3 == 0) s.forget(slot);
        }
    }
    EXPECT_EQ(s.pending(), 6u);
    std::vector<Scheduler::Slot> started;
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

}  // namespace
