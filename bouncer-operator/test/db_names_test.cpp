#include "db.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace bouncer::db;

TEST(GeneratePassword, ThirtyTwoCharactersFromTheSixtyTwo) {
    std::map<char, int> counts;
    std::set<std::string> seen;
    const int rounds = 2000;
    for (int i = 0; i < rounds; ++i) {
        auto p = generate_password();
        ASSERT_EQ(p.size(), PASSWORD_LENGTH);
        for (char c : p) {
            ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << p;
            ++counts[c];
        }
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(rounds));
    // Every character appears, none far from the mean of 64000/62 ~ 1032 (a modulo bias towards
    // the first 8 characters would show as ~25 % more of them).
    ASSERT_EQ(counts.size(), 62u);
    for (auto [c, n] : counts) {
        EXPECT_GT(n, 850) << c;
        EXPECT_LT(n, 1220) << c;
    }
}

TEST(TenantIdentifier, PrefixesShortNamesAndShortensLongOnesDeterministically) {
    EXPECT_EQ(tenant_identifier("demo"), "soju_demo");
    EXPECT_EQ(tenant_identifier("my-bouncer"), "soju_my-bouncer");
    const std::string at_limit(58, 'a');  // 5 + 58 = 63 bytes: kept whole
    EXPECT_EQ(tenant_identifier(at_limit), "soju_" + at_limit);

    const std::string longest(63, 'b');  // the longest name the CRD admits
    const std::string a = tenant_identifier(longest);
    EXPECT_EQ(a.size(), MAX_IDENTIFIER_BYTES);
    EXPECT_TRUE(a.starts_with("soju_bbbb"));
    EXPECT_EQ(a, tenant_identifier(longest));
    // Two long names that share the first 47 characters still get different identifiers.
    std::string other = longest;
    other.back() = 'c';
    EXPECT_NE(tenant_identifier(other), a);
    EXPECT_EQ(tenant_identifier(other).size(), MAX_IDENTIFIER_BYTES);
    // 59 characters: one byte over, shortened too.
    EXPECT_EQ(tenant_identifier(std::string(59, 'd')).size(), MAX_IDENTIFIER_BYTES);
    EXPECT_NE(tenant_identifier(std::string(59, 'd')), "soju_" + std::string(58, 'd'));
}

TEST(TenantUri, NamesRoleDatabaseHostAndPortAndGivesThePasswordBack) {
    struct Case {
        const char* name;
        const char* host;
        std::uint16_t port;
        const char* bouncer;
        const char* password;
        const char* uri;
    };
    const Case cases[] = {
        {"plain", "pg.db.svc", 5432, "demo", "Secr3t", "postgres://soju_demo:Secr3t@pg.db.svc:5432/soju_demo"},
        {"dash in name", "10.0.0.5", 6543, "my-irc", "x", "postgres://soju_my-irc:x@10.0.0.5:6543/soju_my-irc"},
        {"ipv6 host", "::1", 5432, "a", "p", "postgres://soju_a:p@[::1]:5432/soju_a"},
        {"password with reserved characters", "h", 1, "a", "p@ss:w/rd%", "postgres://soju_a:p%40ss%3Aw%2Frd%25@h:1/soju_a"},
    };
    for (const auto& c : cases) {
        auto uri = build_tenant_uri(c.host, c.port, c.bouncer, c.password);
        EXPECT_EQ(uri, c.uri) << c.name;
        EXPECT_EQ(tenant_uri_password(uri), c.password) << c.name;
    }
    EXPECT_FALSE(tenant_uri_password("postgres://user@host/db"));
    EXPECT_FALSE(tenant_uri_password("not a uri"));
}

TEST(OwnerRecord, RoundTripsAndIgnoresForeignComments) {
    EXPECT_EQ(parse_owner_record(owner_record("tenant-a")), "tenant-a");
    EXPECT_FALSE(parse_owner_record("some comment a human wrote"));
    EXPECT_FALSE(parse_owner_record(""));
}

}  // namespace
