// Domains that skip ICU must come out exactly as ICU writes them: every code point the simple
// way takes, on its own and next to ASCII, then many random labels of them, as text and as
// Punycode, and Punycode of nothing in particular.
#include "../src/host.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xc0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        s += static_cast<char>(0xe0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
    }
    return s;
}

// True when the simple way takes `domain`; then it must agree with ICU.
bool agrees_with_icu(const std::string& domain) {
    std::string simple = "prefix";
    if (!url::detail::simple_to_ascii(domain, simple)) {
        EXPECT_EQ(simple, "prefix") << "appended although it gave up: " << ::testing::PrintToString(domain);
        return false;
    }
    std::string icu = "prefix";
    auto r = url::detail::icu_to_ascii(domain, icu);
    EXPECT_TRUE(r) << "ICU refuses what the simple way took: " << ::testing::PrintToString(domain);
    EXPECT_EQ(simple, icu) << ::testing::PrintToString(domain);
    return true;
}

TEST(SimpleIdna, EveryCodePointItTakesMatchesIcu) {
    std::vector<char32_t> taken;
    for (char32_t c = 0x80; c < 0x10000; ++c) {
        if (c >= 0xd800 && c < 0xe000) continue;
        const std::string cp = utf8(c);
        if (agrees_with_icu(cp)) taken.push_back(c);
        agrees_with_icu("a" + cp + "b.Example");
        agrees_with_icu("X-" + cp + cp + "9." + cp + ".");
    }
    ASSERT_GT(taken.size(), 30000u);  // Latin-1, Greek, Cyrillic, kana, CJK, Hangul

    std::mt19937 rng(3);
    const std::string ascii = "abcXYZ019-_";
    for (int round = 0; round < 20000; ++round) {
        std::string domain;
        const int labels = 1 + static_cast<int>(rng() % 3);
        for (int l = 0; l < labels; ++l) {
            if (l > 0) domain += '.';
            const int length = static_cast<int>(rng() % 12);
            for (int k = 0; k < length; ++k)
                domain += rng() % 3 == 0 ? std::string(1, ascii[rng() % ascii.size()]) : utf8(taken[rng() % taken.size()]);
        }
        agrees_with_icu(domain);
        // The same as Punycode, in both cases, and with its digits disturbed.
        std::string ace;
        if (!url::detail::icu_to_ascii(domain, ace)) continue;
        EXPECT_TRUE(agrees_with_icu(ace)) << ::testing::PrintToString(domain) << " as " << ace;
        std::string upper = ace;
        for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        agrees_with_icu(upper);
        if (auto at = ace.rfind("xn--"); at != std::string::npos && at + 5 < ace.size()) {
            ace[at + 4 + rng() % (ace.size() - at - 4)] = ascii[rng() % ascii.size()];
            agrees_with_icu(ace);
        }
    }
    // Punycode of nothing in particular: taken only where ICU agrees.
    const std::string digits = "abcdefghijklmnopqrstuvwxyz0123456789-";
    for (int round = 0; round < 20000; ++round) {
        std::string label = "xn--";
        for (std::size_t k = 0, n = 1 + rng() % 10; k < n; ++k) label += digits[rng() % digits.size()];
        agrees_with_icu(label + ".de");
    }
}

TEST(SimpleIdna, LeavesTheRestToIcu) {
    for (const char* domain : {"xn--a.de",                   // Punycode that does not decode
                               "b\xC3\xBC" "cher.xn--abc-",  // or decodes to ASCII alone
                               "xn--bcher-2pa.de",           // or to a letter that maps (upper-case)
                               "xn--bcher-KVA-.de",          // or is not its own encoding
                               "B\xC3\x9C" "CHER.de",        // upper-case non-ASCII maps
                               "a\xE2\x80\x8C" "b",          // joiner
                               "\xD7\x90\xD7\x91.com",       // right to left: a Bidi domain
                               "a\xE3\x80\x82" "b",          // ideographic full stop maps to '.'
                               "e\xCC\x81.fr",               // combining mark: NFC composes it
                               "\xF0\x9F\x98\x80.com"}) {    // beyond the BMP
        std::string out = "x";
        EXPECT_FALSE(url::detail::simple_to_ascii(domain, out)) << domain;
        EXPECT_EQ(out, "x") << domain;
    }
}

}  // namespace
