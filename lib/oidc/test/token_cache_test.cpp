#include "oidc/token_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const common::auth::UserClaims kAda{.sub = "ada", .email = "ada@example.test", .is_admin = false};
const std::string kToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZGEifQ.c2lnbmF0dXJl";

double seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// A cache holding kToken (generation 1, exp = t0 + 1 h), looked up in many ways.
TEST(TokenCache, AnswersOnlyForTheSameBytesKeysAndUnexpiredToken) {
    const auto t0 = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
    oidc::TokenCache cache({.leeway = 60s});
    cache.insert(kToken, 1, kAda, seconds(t0 + 1h));
    std::string flipped = kToken;
    flipped.back() = flipped.back() == 'l' ? 'm' : 'l';
    struct Case {
        const char* name;
        std::string token;
        std::uint64_t generation;
        Clock::time_point now;
        bool hit;
    };
    const Case cases[] = {
        {"same token, same keys, fresh", kToken, 1, t0, true},
        {"at exp", kToken, 1, t0 + 1h, true},
        {"at exp plus leeway", kToken, 1, t0 + 1h + 60s, true},
        {"past exp plus leeway", kToken, 1, t0 + 1h + 61s, false},
        {"keys changed since", kToken, 2, t0, false},
        {"one byte differs", flipped, 1, t0, false},
        {"a prefix", kToken.substr(0, kToken.size() - 1), 1, t0, false},
        {"longer", kToken + "x", 1, t0, false},
        {"empty", "", 1, t0, false},
    };
    for (const auto& c : cases) {
        const auto found = cache.find(c.token, c.generation, c.now);
        EXPECT_EQ(found.has_value(), c.hit) << c.name;
        if (found) {
            EXPECT_EQ(*found, kAda) << c.name;
        }
    }
    // Expiry is judged on every lookup, not once: the same entry answers again before exp.
    EXPECT_TRUE(cache.find(kToken, 1, t0 + 30min));
}

TEST(TokenCache, KeysOfAnOlderGenerationAddNothing) {
    const auto exp = seconds(Clock::now() + 1h);
    oidc::TokenCache cache;
    cache.insert("new", 3, kAda, exp);
    // A verification that started before the keys changed finishes afterwards.
    cache.insert("old", 2, kAda, exp);
    EXPECT_FALSE(cache.find("old", 2, Clock::now()));
    EXPECT_FALSE(cache.find("old", 3, Clock::now()));
    EXPECT_TRUE(cache.find("new", 3, Clock::now()));
}

TEST(TokenCache, StaysWithinItsBoundsAndDropsDeadEntriesFirst) {
    const auto now = Clock::now();
    oidc::TokenCache cache({.max_entries = 4, .max_token_size = 32, .leeway = 0s});
    cache.insert("expired", 1, kAda, seconds(now - 1s));
    for (int i = 0; i < 3; ++i) cache.insert("live-" + std::to_string(i), 1, kAda, seconds(now + 1h));
    EXPECT_EQ(cache.size(), 4u);
    cache.insert("newcomer", 1, kAda, seconds(now + 1h));
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_TRUE(cache.find("newcomer", 1, now));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(cache.find("live-" + std::to_string(i), 1, now)) << i;
    // Full of live entries: one of them makes room.
    for (int i = 0; i < 10; ++i) cache.insert("more-" + std::to_string(i), 1, kAda, seconds(now + 1h));
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_TRUE(cache.find("more-9", 1, now));
    // Tokens beyond the size bound are never kept.
    cache.clear();
    cache.insert(std::string(33, 't'), 1, kAda, seconds(now + 1h));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.find(std::string(33, 't'), 1, now));
}

TEST(TokenCache, ANewerVerificationOfTheSameTokenReplacesItsEntry) {
    const auto now = Clock::now();
    oidc::TokenCache cache;
    cache.insert(kToken, 1, kAda, seconds(now + 1h));
    auto admin = kAda;
    admin.is_admin = true;
    cache.insert(kToken, 2, admin, seconds(now + 1h));
    EXPECT_FALSE(cache.find(kToken, 1, now));
    EXPECT_EQ(cache.find(kToken, 2, now), admin);
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
