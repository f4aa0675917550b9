/*
 * Checks, without a server, the pure functions between a Secret and the status: turning bytes into
 * valid UTF-8, choosing the map a credential comes from, judging whether it is usable, and
 * building the status document. A value passes through them in that order, since replacement
 * characters from the first step are what a later check can refuse. The tests are mostly tables,
 * with the case name printed on failure.
 */
#include "network_operator/credentials.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "network_operator/status.hpp"

namespace network_operator {
namespace {

using nlohmann::json;
using testing::network;

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string FFFD = "\xef\xbf\xbd";

TEST(LossyUtf8, Table) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The number of replacements follows how far a sequence was valid. The bytes e2 82 begin a
    // real character, so together they give one. After ed, a0 is not allowed, so the surrogate's
    // three bytes give three. Explicit lengths keep the text after a NUL.
    const Case cases[] = {
        {"ascii", "abc", "abc"},
        {"empty", "", ""},
        {"valid multibyte", "p\xc3\xa4ss \xe2\x9c\x93 \xf0\x9f\x98\x80", "p\xc3\xa4ss \xe2\x9c\x93 \xf0\x9f\x98\x80"},
        {"lone continuation", "a\x80z", "a" + FFFD + "z"},
        {"two bad bytes, two replacements", "ab\xff\xfe" "cd", "ab" + FFFD + FFFD + "cd"},
        {"truncated at the end", "x\xe2\x82", "x" + FFFD},
        {"truncated before ascii", "\xe2\x82z", FFFD + "z"},
        {"overlong", "\xc0\xaf", FFFD + FFFD},
        {"surrogate", "\xed\xa0\x80", FFFD + FFFD + FFFD},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"trailing newline kept", "hash\n", "hash\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.name;
}

// The flag says whether stringData may be consulted at all. When it may, it is only a fallback for
// a key that data lacks, and its text is taken as it stands.
TEST(CredentialValue, WhichMapWins) {
    struct Case {
        const char* name;
        std::optional<std::map<std::string, std::string>> data;
        std::optional<kube::StringMap> string_data;
        bool string_data_too;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"data wins over stringData", {{{"k", "from-data"}}}, {{{"k", "from-string-data"}}}, true, "from-data"},
        {"stringData when data lacks it", {{{"other", "x"}}}, {{{"k", "text"}}}, true, "text"},
        {"stringData only", std::nullopt, {{{"k", "text"}}}, true, "text"},
        {"stringData not consulted", std::nullopt, {{{"k", "text"}}}, false, std::nullopt},
        {"zero bytes is present", {{{"k", ""}}}, std::nullopt, false, ""},
        {"neither map", std::nullopt, std::nullopt, true, std::nullopt},
        {"bytes made text", {{{"k", "a\xff"}}}, std::nullopt, false, "a" + FFFD},
        {"stringData text unchanged", std::nullopt, {{{"k", " spaced\n"}}}, true, " spaced\n"},
    };
    for (const auto& c : cases) {
        kube::Secret s;
        s.data = c.data;
        s.string_data = c.string_data;
        EXPECT_EQ(credential_value(s, "k", c.string_data_too), c.expected) << c.name;
    }
}

// With the oper and OAuth2 sections both set, one bad value at a time shows which Secret is
// blamed. Absent values are not a problem here.
TEST(CredentialProblem, NamesSecretAndKeyNeverTheValue) {
    auto both = network("demo").with_oper("oper-secret").with_oauth2("oauth-secret").build();
    EXPECT_EQ(credential_problem(both, "$2b$04$ok", "fine"), std::nullopt);
    EXPECT_EQ(credential_problem(both, std::nullopt, std::nullopt), std::nullopt);
    auto oper = credential_problem(both, "bad\"hash", "fine");
    ASSERT_TRUE(oper);
    EXPECT_NE(oper->find("secret \"oper-secret\" key \"password-hash\""), std::string::npos) << *oper;
    EXPECT_EQ(oper->find("bad"), std::string::npos) << *oper;
    // The literal holds a single backslash, which a quoted override would read as the start of an
    // escape.
    auto oauth = credential_problem(both, "ok", "tr\\ailing");
    ASSERT_TRUE(oauth);
    EXPECT_NE(oauth->find("secret \"oauth-secret\" key \"client-secret\""), std::string::npos) << *oauth;
    EXPECT_EQ(oauth->find("ailing"), std::string::npos) << *oauth;
    // A trailing newline, common in Secrets made from files, is refused too.
    EXPECT_TRUE(credential_problem(both, "line\n", std::nullopt));
}

TEST(StatusPatch, ReadyAndFailed) {
    auto net = network("demo").generation(3).build();
    EXPECT_EQ(json::parse(status_patch(net, true, "all resources applied", "2026-01-02T03:04:05Z")), json::parse(R"({
        "apiVersion": "irc.hosting.dev/v1alpha1", "kind": "ErgoNetwork",
        "status": {"conditions": [{"type": "Ready", "status": "True", "reason": "Reconciled",
            "message": "all resources applied", "lastTransitionTime": "2026-01-02T03:04:05Z"}],
            "observedGeneration": 3}})"));
    // Without a generation the status keeps its conditions alone, while the document still has its
    // three top-level keys.
    auto failed = json::parse(status_patch(network("demo").without_generation(), false, "boom", "t"));
    EXPECT_EQ(failed["status"], json::parse(R"({"conditions": [{"type": "Ready", "status": "False",
        "reason": "Error", "message": "boom", "lastTransitionTime": "t"}]})"));
    EXPECT_EQ(failed.size(), 3u);
}

TEST(StatusPatch, TimeIsUtcRfc3339WithSeconds) {
    const std::string t = now_rfc3339();
    // The form 2026-01-02T03:04:05Z has exactly 20 characters, which leaves no room for fractions
    // or a numeric offset.
    ASSERT_EQ(t.size(), 20u) << t;
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t.back(), 'Z');
}

}  // namespace
}  // namespace network_operator
