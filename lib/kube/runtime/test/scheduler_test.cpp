#include "kube/runtime/scheduler.hpp"

#include <gtest/gtest.h>

namespace {

using kube::runtime::Scheduler;
using namespace std::chrono_literals;

const Scheduler::time_point t0{};

TEST(Scheduler, ChangesWhileRunningCoalesceIntoOneMorePass) {
    Scheduler s(4);
    s.changed("ns/a", t0);
    ASSERT_EQ(s.pop(t0), "ns/a");
    for (int i = 0; i < 10; ++i) s.changed("ns/a", t0 + 1ms);
    EXPECT_EQ(s.pop(t0 + 1s), std::nullopt) << "a second pass must not start while one runs";
    EXPECT_EQ(s.pending(), 1u);
    s.finished("ns/a");
    EXPECT_EQ(s.pop(t0 + 1s), "ns/a");
    s.finished("ns/a");
    EXPECT_EQ(s.pop(t0 + 1s), std::nullopt);
}

TEST(Scheduler, EarlierOfChangeAndRequeueWins) {
    Scheduler s(1);
    s.requeue("a", t0 + 300s);
    EXPECT_EQ(s.pop(t0 + 1s), std::nullopt);
    s.changed("a", t0 + 2s);
    EXPECT_EQ(s.next_due(), t0 + 2s);
    s.requeue("a", t0 + 500s);  // later: ignored
    EXPECT_EQ(s.pop(t0 + 2s), "a");
    s.finished("a");
    EXPECT_EQ(s.next_due(), std::nullopt);
}

TEST(Scheduler, ConcurrencyBoundAndDueOrder) {
    Scheduler s(2);
    s.changed("c", t0 + 3ms);
    s.changed("a", t0 + 1ms);
    s.changed("b", t0 + 2ms);
    EXPECT_EQ(s.pop(t0 + 10ms), "a");
    EXPECT_EQ(s.pop(t0 + 10ms), "b");
    EXPECT_EQ(s.pop(t0 + 10ms), std::nullopt) << "two passes run already";
    s.finished("a");
    EXPECT_EQ(s.pop(t0 + 10ms), "c");
}

TEST(Scheduler, NothingIsDueWhileEverySlotIsTaken) {
    Scheduler s(1);
    s.changed("a", t0);
    s.changed("b", t0);
    ASSERT_EQ(s.pop(t0), "a");
    EXPECT_EQ(s.next_due(), std::nullopt) << "b cannot start before a ends: waiting for it would spin";
    s.finished("a");
    EXPECT_EQ(s.next_due(), t0);
}

TEST(Scheduler, ForgetDropsThePendingPassButNotTheRunningOne) {
    Scheduler s(4);
    s.requeue("gone", t0 + 300s);
    s.forget("gone");
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(s.next_due(), std::nullopt);

    s.changed("busy", t0);
    ASSERT_EQ(s.pop(t0), "busy");
    s.changed("busy", t0);
    s.forget("busy");
    EXPECT_TRUE(s.is_running("busy"));
    s.finished("busy");
    EXPECT_EQ(s.pop(t0 + 1h), std::nullopt);
}

TEST(Scheduler, NextDueSkipsRunningKeys) {
    Scheduler s(4);
    s.changed("a", t0);
    ASSERT_EQ(s.pop(t0), "a");
    s.changed("a", t0 + 1ms);
    s.requeue("b", t0 + 5s);
    EXPECT_EQ(s.next_due(), t0 + 5s);
}

}  // namespace
