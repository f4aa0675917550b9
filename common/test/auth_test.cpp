/*
 * Checks that claims survive a trip through JSON, that optional members of the wrong type are
 * ignored, and that a missing or unusable sub is refused by both ways of reading.
 */
#include "common/auth.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using common::auth::UserClaims;

TEST(UserClaims, JsonRoundTrip) {
    // One case has only the required field and the other sets them all, with one flag false to
    // show that it is not lost.
    const UserClaims cases[] = {
        {.sub = "only-sub"},
        {.sub = "u-1",
         .email = "a@example.org",
         .plan = "pro",
         .stripe_customer_id = "cus_123",
         .display_name = "Ada <Lovelace>",
         .content_expires = false,
         .is_admin = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub);
        nlohmann::json j = c;
        EXPECT_EQ(j.get<UserClaims>(), c);
    }
    nlohmann::json minimal = UserClaims{.sub = "x"};
    EXPECT_EQ(minimal.dump(), R"({"sub":"x"})") << "absent fields are left out";
}

TEST(UserClaims, WrongTypesReadAsAbsent) {
    auto j = nlohmann::json::parse(
        R"({"sub":"s","email":5,"plan":null,"stripe_customer_id":["x"],"display_name":{},
            "content_expires":"true","is_admin":1})");
    auto claims = common::auth::user_claims_from_json(j);
    ASSERT_TRUE(claims);
    // Comparing whole records shows that all six optional fields stayed absent.
    EXPECT_EQ(*claims, UserClaims{.sub = "s"});
}

TEST(UserClaims, SubIsRequired) {
    // The last two are valid JSON but not objects.
    const char* cases[] = {R"({})", R"({"sub":""})", R"({"sub":7})", R"([])", R"("sub")"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto j = nlohmann::json::parse(text);
        EXPECT_FALSE(common::auth::user_claims_from_json(j));
        EXPECT_THROW(j.get<UserClaims>(), nlohmann::json::type_error);
    }
}

}  // namespace
