#include <gtest/gtest.h>

#include "test_data.hpp"
#include "url/url.hpp"

namespace {

// Both files hold domains for the host parser: "https://<input>/x" must have <output> as its
// host, or fail to parse when output is null.
void run_host_cases(const char* file) {
    auto data = url::testing::load(file);
    int passed = 0, known = 0;
    for (const auto& t : data) {
        if (t.is_string()) continue;
        const std::string input = t["input"];
        if (input.empty()) continue;  // "https:///x" is a different question
        auto u = url::parse("https://" + input + "/x");
        std::string problem;
        if (t["output"].is_null()) {
            if (u) problem = " parsed with host \"" + std::string(u->host()) + "\", want failure";
        } else if (!u) {
            problem = std::string(" failed: ") + std::string(u.error().message());
        } else {
            const std::string want = t["output"];
            if (u->host() != want || u->hostname() != want) problem = " host \"" + std::string(u->host()) + "\" want \"" + want + "\"";
            if (u->pathname() != "/x") problem += " pathname " + std::string(u->pathname());
            if (u->href() != "https://" + want + "/x") problem += " href " + std::string(u->href());
        }
        if (!problem.empty()) {
            if (const char* reason = url::testing::unicode_version_reason(file, input)) {
                ++known;
                std::cout << "  expected failure " << nlohmann::json(input).dump() << ": " << reason << "\n";
                continue;
            }
        }
        EXPECT_TRUE(problem.empty()) << file << " " << nlohmann::json(input).dump() << " ("
                                     << t.value("comment", "") << "):" << problem;
        if (problem.empty()) ++passed;
    }
    std::cout << file << ": " << passed << " passed, " << known << " expected failures\n";
}

TEST(HostTestData, ToAscii) { run_host_cases("toascii.json"); }

TEST(HostTestData, IdnaTestV2) { run_host_cases("IdnaTestV2.json"); }

TEST(DomainToAscii, OnItsOwn) {
    struct Case {
        const char* input;
        const char* output;  // nullptr: failure
    } cases[] = {
        {"EXAMPLE.com", "example.com"},
        {"b\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
        {"xn--bcher-kva.de", "xn--bcher-kva.de"},
        {"fa\xC3\x9F.de", "xn--fa-hia.de"},  // nontransitional: sharp s stays
        {"a..b", "a..b"},                     // empty labels allowed (VerifyDnsLength off)
        {"-x-.y", "-x-.y"},                   // hyphens allowed (CheckHyphens off)
        {"xn--a", nullptr},
        {"a\xE2\x80\x8C" "b", nullptr},       // ZWNJ outside a joining context
        {"", nullptr},
        {"a%b", nullptr},                    // forbidden domain code point
        {"\xFF", nullptr},                   // ill-formed UTF-8 is U+FFFD, which is disallowed
    };
    for (const auto& c : cases) {
        auto r = url::domain_to_ascii(c.input);
        if (c.output == nullptr) {
            EXPECT_FALSE(r) << c.input << " gave " << *r;
        } else {
            ASSERT_TRUE(r) << c.input << ": " << r.error().message();
            EXPECT_EQ(*r, c.output);
        }
    }
}

}  // namespace
