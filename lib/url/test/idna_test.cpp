#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// Hosts that go through UTS #46 are remembered per thread, a bounded number of them. Answers
// must not depend on what the thread saw before: far more distinct domains than fit (so that
// entries are evicted and their slots reused), in several forms, each asked for again in a
// shuffled order after a cold first answer.
TEST(DomainToAscii, RememberedAnswersMatchFreshOnes) {
    std::vector<std::string> domains;
    for (int i = 0; i < 700; ++i) {
        const std::string n = std::to_string(i);
        domains.push_back("b\xC3\xBC" "cher" + n + ".de");               // valid, lower case
        domains.push_back("B\xC3\x9C" "CHER" + n + ".DE");               // the same after mapping
        domains.push_back("a\xE2\x80\x8C" "b" + n + ".example");          // ZWNJ: refused
        if (i % 10 == 0) domains.push_back("xn--bcher-kva.de" + n.substr(0, 1));
    }
    std::string long_domain;
    for (int i = 0; i < 150; ++i) long_domain += "\xC3\xBC";  // too long to be remembered
    domains.push_back(long_domain + ".de");
    std::sort(domains.begin(), domains.end());
    domains.erase(std::unique(domains.begin(), domains.end()), domains.end());

    using Answer = std::optional<std::string>;
    auto answer = [](const std::string& d) -> Answer {
        auto r = url::domain_to_ascii(d);
        return r ? Answer(*r) : std::nullopt;
    };
    std::vector<Answer> cold(domains.size());
    std::thread([&] {
        for (std::size_t i = 0; i < domains.size(); ++i) cold[i] = answer(domains[i]);
    }).join();
    ASSERT_TRUE(cold[0].has_value() || cold[1].has_value());

    std::vector<std::size_t> order;
    for (int pass = 0; pass < 3; ++pass)
        for (std::size_t i = 0; i < domains.size(); ++i) order.push_back(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::thread([&] {
        for (std::size_t i : order) {
            EXPECT_EQ(answer(domains[i]), cold[i]) << domains[i];
            // The host parser takes the same way.
            auto u = url::parse("https://" + domains[i] + "/");
            EXPECT_EQ(u.has_value(), cold[i].has_value()) << domains[i];
            if (u && cold[i]) {
                EXPECT_EQ(u->hostname(), *cold[i]) << domains[i];
            }
        }
    }).join();
}

}  // namespace
