/*
 * Computes a keyed 64-bit SipHash and a SHA-256 digest, both written as lowercase hex through one
 * helper. The SipHash is assembled from explicit byte shifts, so its result does not depend on the
 * machine's byte order.
 */
#include "hash.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace bouncer {

namespace {

// b must stay within 1 to 63, as a shift by 64 is undefined; the rounds use 13 to 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;

    // Each line reads values changed by the ones before it, so reordering them changes every hash.
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

std::uint64_t load_le(const unsigned char* p) {
    std::uint64_t m = 0;
    // Starts at the highest byte so that p[0] ends up lowest: bytes 01 02 followed by six zeros
    // give 0x0201.
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    return m;
}

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

}  // namespace

std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    // For 19 bytes, whole is 16: two full blocks here and three bytes left for the last one.
    const std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = load_le(p + i);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The final block is mixed in even without leftover bytes. Its top byte is the length modulo
    // 256, 0x13 for 19 bytes, and the up to seven leftover bytes fill it from the bottom.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t i = 0; i < n % 8; ++i) last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string config_hash(std::string_view config_data) {
    std::string bytes;
    bytes.reserve(config_data.size() + 1);
    bytes.append(config_data);
    bytes.push_back(static_cast<char>(0xff));
    std::uint64_t h = siphash13(bytes);
    std::array<unsigned char, 8> be{};
    // Most significant byte first, so the hex text reads as the number itself, leading zeros
    // included.
    for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<unsigned char>(h >> (56 - 8 * i));
    return to_hex(be.data(), be.size());
}

std::string sha256_hex(std::string_view data, std::size_t hex_digits) {
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
    std::string hex = to_hex(md.data(), len);
    if (hex_digits < hex.size()) hex.resize(hex_digits);
    return hex;
}

}  // namespace bouncer
