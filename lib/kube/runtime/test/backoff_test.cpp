/*
 * Checks the retry delays: a default Backoff doubles up to a cap until it is reset, and BackoffMap
 * runs one such sequence for each key.
 */
#include "kube/runtime/backoff.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kube::runtime::Backoff;
using kube::runtime::BackoffMap;

TEST(Backoff, DoublesFromOneSecondToFiveMinutesAndResets) {
    Backoff b;
    std::vector<std::chrono::milliseconds> got;
    for (int i = 0; i < 12; ++i) got.push_back(b.next());
    // Doubling 256s would give 512s, so the tenth delay is the 300s cap, and later calls stay
    // there.
    const std::vector<std::chrono::milliseconds> want = {1s,   2s,   4s,   8s,   16s,  32s,
                                                         64s,  128s, 256s, 300s, 300s, 300s};
    EXPECT_EQ(got, want);
    b.reset();
    EXPECT_EQ(b.next(), 1s);
}

TEST(Backoff, MapKeepsOneSequencePerObject) {
    BackoffMap m;
    EXPECT_EQ(m.failed("a"), 1s);
    EXPECT_EQ(m.failed("a"), 2s);
    EXPECT_EQ(m.failed("b"), 1s);
    m.succeeded("a");
    EXPECT_EQ(m.failed("a"), 1s);
    m.forget("b");
    EXPECT_EQ(m.failed("b"), 1s);
}

}  // namespace
