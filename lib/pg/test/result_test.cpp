#include "pg/result.hpp"

#include <gtest/gtest.h>

namespace {

// Results with rows come from a server (see connection_pgtest); an empty one behaves as no rows.
TEST(Result, EmptyResultHasNoRows) {
    pg::Result r;
    EXPECT_EQ(r.size(), 0);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.begin(), r.end());
    EXPECT_EQ(r.affected_rows(), 0);
    ASSERT_FALSE(r.one());
    EXPECT_EQ(r.one().error().kind, pg::ErrorKind::decode);
    auto none = r.at_most_one();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto rows = r.as<std::string>();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

}  // namespace
