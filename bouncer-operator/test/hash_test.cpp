#include "hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ConfigHash, EmptyTextIsTheHashOfTheSingleByteFF) {
    EXPECT_EQ(bouncer::config_hash(""), "30406ea523c53def");
    EXPECT_EQ(bouncer::config_hash(""), bouncer::config_hash(std::string_view("")));
}

TEST(ConfigHash, SipHashCoversEveryTailLengthAndTheKeys) {
    // Inputs of every length up to 64 exercise each tail length of the 8-byte blocks.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    std::string in;
    for (int i = 0; i < 64; ++i) in.push_back(static_cast<char>(i));
    // Every length up to 64 hashes differently, and the keys matter.
    std::set<std::uint64_t> seen;
    for (std::size_t n = 0; n <= in.size(); ++n) seen.insert(bouncer::siphash13(std::string_view(in).substr(0, n), k0, k1));
    EXPECT_EQ(seen.size(), in.size() + 1);
    EXPECT_NE(bouncer::siphash13("abc"), bouncer::siphash13("abc", 1, 0));
}

TEST(ConfigHash, SixteenLowercaseHexDigitsAndStable) {
    const char* texts[] = {"hostname a\n", "x", "a longer text with more than eight bytes in it\n"};
    for (const char* t : texts) {
        auto h = bouncer::config_hash(t);
        ASSERT_EQ(h.size(), 16u) << t;
        for (char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << h;
        EXPECT_EQ(h, bouncer::config_hash(t));
    }
    EXPECT_NE(bouncer::config_hash("a"), bouncer::config_hash("b"));
    // The trailing 0xFF is part of the input: the hash is not plain SipHash of the text.
    EXPECT_NE(bouncer::config_hash("x"), bouncer::config_hash("x\xff"));
}

TEST(Sha256, KnownDigest) {
    EXPECT_EQ(bouncer::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(bouncer::sha256_hex("abc", 16), "ba7816bf8f01cfea");
}

}  // namespace
