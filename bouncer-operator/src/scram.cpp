// The low-level SHA-256 interface is deprecated in OpenSSL 3 but kept; the EVP layer would copy
// a whole digest context (and take its locks) on each of the rounds.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "scram.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace bouncer::scram {

namespace {

// The inner and outer HMAC-SHA-256 states of one key, after its padded key block.
struct HmacKey {
    // Resuming from these saved states spares two compressions per HMAC, which matters because
    // PBKDF2 computes one HMAC per iteration with the same key.
    SHA256_CTX inner;
    SHA256_CTX outer;

    explicit HmacKey(std::string_view key) {
        // Zero-filled, which is the padding HMAC prescribes for keys shorter than the 64-byte
        // block.
        unsigned char block[SHA256_CBLOCK] = {};
        // A key over 64 bytes is replaced by its 32-byte digest and the rest of the block stays
        // zero; a key of exactly 64 bytes is used as it is.
        if (key.size() > SHA256_CBLOCK) {
            SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
        } else {
            std::memcpy(block, key.data(), key.size());
        }
        unsigned char pad[SHA256_CBLOCK];
        for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
        SHA256_Init(&inner);
        SHA256_Update(&inner, pad, sizeof pad);
        for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
        SHA256_Init(&outer);
        SHA256_Update(&outer, pad, sizeof pad);
        // Both buffers reveal the key, and a plain memset on memory about to go out of scope could
        // be optimised away.
        OPENSSL_cleanse(block, sizeof block);
        OPENSSL_cleanse(pad, sizeof pad);
    }
    ~HmacKey() {
        OPENSSL_cleanse(&inner, sizeof inner);
        OPENSSL_cleanse(&outer, sizeof outer);
    }
    // Not copyable, so the key states stay in one object, whose destructor wipes them.
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;

    // HMAC of the concatenation of `parts`.
    Digest mac(std::initializer_list<std::span<const unsigned char>> parts) const {
        Digest out;
        // Works on a copy, so the saved state stays intact and mac can be called again with the
        // same key.
        SHA256_CTX c = inner;
        for (auto p : parts) SHA256_Update(&c, p.data(), p.size());
        SHA256_Final(out.data(), &c);
        // The outer pass hashes the 32-byte inner digest; out is read in full before SHA256_Final
        // overwrites it.
        c = outer;
        SHA256_Update(&c, out.data(), out.size());
        SHA256_Final(out.data(), &c);
        OPENSSL_cleanse(&c, sizeof c);
        return out;
    }
};

std::span<const unsigned char> bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string base64(std::span<const unsigned char> data) {
    // Four characters for every started group of three bytes: a 32-byte digest gives 4 * 11 = 44.
    // EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Digest digest_of(std::string_view password) {
    Digest d;
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d.data());
    return d;
}


// Many stretches side by side. Each lane is one PBKDF2 chain: its HMAC key states (after the
// padded key block), its last U and the running XOR of all U. Every round hashes a 32-byte message
// after a 64-byte key block, so both compressions of a round see the same padding words
// (0x80000000, six zeros, the length 768 bits), which the compiler folds into the schedule.
struct Chain {
    // Words are in host order, converted by load_words and store_words. A run changes only u and
    // sum; inner and outer stay fixed for the whole chain.
    std::uint32_t inner[8];
    std::uint32_t outer[8];
    std::uint32_t u[8];
    std::uint32_t sum[8];
};

// SHA-256's round constants, one per round. Adding one to a vector in compress broadcasts it to
// all lanes.
constexpr std::uint32_t ROUND_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

template <int N>
struct Lanes {
    // N lanes of 32 bits: 8 lanes fill a 32-byte AVX2 register, 16 lanes a 64-byte AVX-512 one.
    typedef std::uint32_t Vector __attribute__((vector_size(4 * N)));
};

// A macro, not a function: a function returning a vector draws g++'s ABI note (-Wpsabi) even
// when it is only ever inlined into the kernels.
#define SCRAM_ROTR(x, r) (((x) >> (r)) | ((x) << (32 - (r))))

// out = state + the 64 rounds over the 16 words in w (which the schedule overwrites).
template <typename V>
[[gnu::always_inline]] inline void compress(V out[8], const V state[8], V w[16]) {
    V a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
      h = state[7];
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
        if (t >= 16) {
            const V w2 = w[(t - 2) & 15], w15 = w[(t - 15) & 15];
            // The 16 words serve as a ring. Slot t & 15 still holds the word from 16 rounds
            // earlier, so += supplies that term of the schedule. At t = 16, slot 0 is updated from
            // slots 14, 9 and 1.
            w[t & 15] += (SCRAM_ROTR(w2, 17) ^ SCRAM_ROTR(w2, 19) ^ (w2 >> 10)) + w[(t - 7) & 15] +
                         (SCRAM_ROTR(w15, 7) ^ SCRAM_ROTR(w15, 18) ^ (w15 >> 3));
        }
        const V t1 = h + (SCRAM_ROTR(e, 6) ^ SCRAM_ROTR(e, 11) ^ SCRAM_ROTR(e, 25)) + ((e & f) ^ (~e & g)) + ROUND_K[t] + w[t & 15];
        const V t2 = (SCRAM_ROTR(a, 2) ^ SCRAM_ROTR(a, 13) ^ SCRAM_ROTR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    out[0] = state[0] + a;
    out[1] = state[1] + b;
    out[2] = state[2] + c;
    out[3] = state[3] + d;
    out[4] = state[4] + e;
    out[5] = state[5] + f;
    out[6] = state[6] + g;
    out[7] = state[7] + h;
}

// The 32-byte message words followed by the padding of a 96-byte message.
template <typename V>
[[gnu::always_inline]] inline void message(V w[16], const V m[8]) {
    for (int k = 0; k < 8; ++k) w[k] = m[k];
    w[8] = V{} + 0x80000000u;
    for (int k = 9; k < 15; ++k) w[k] = V{};
    // The length covers the key block as well as the message: (64 + 32) * 8 = 768 bits. It fits
    // the low length word, so w[14] stays zero.
    w[15] = V{} + 768u;
}

// `rounds` more rounds of the chains in `lanes` (at most N; the other lanes run on zeros).
template <int N>
[[gnu::always_inline]] inline void run_lanes(std::span<Chain> lanes, unsigned rounds) {
    using V = typename Lanes<N>::Vector;
    // The layout is transposed: inner[k] holds word k of every chain, and the lane index picks the
    // chain. That lets one vector instruction advance all chains at once.
    V inner[8] = {}, outer[8] = {}, u[8] = {}, sum[8] = {}, w[16], t[8];
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
        for (int k = 0; k < 8; ++k) {
            inner[k][lane] = lanes[lane].inner[k];
            outer[k][lane] = lanes[lane].outer[k];
            u[k][lane] = lanes[lane].u[k];
            sum[k][lane] = lanes[lane].sum[k];
        }
    }
    for (unsigned i = 0; i < rounds; ++i) {
        // compress destroys w, so the message is rebuilt before each of the two passes. The copy
        // also lets the second pass write its result into u.
        message(w, u);
        compress(t, inner, w);
        message(w, t);
        compress(u, outer, w);
        // PBKDF2's output is the XOR of all U values, so each round's u is folded in.
        for (int k = 0; k < 8; ++k) sum[k] ^= u[k];
    }
    // Only the lanes that carry a chain are copied back.
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
        for (int k = 0; k < 8; ++k) {
            lanes[lane].u[k] = u[k][lane];
            lanes[lane].sum[k] = sum[k][lane];
        }
    }
    // All of these derive from the password, so they are wiped before the stack is reused.
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(outer, sizeof outer);
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(sum, sizeof sum);
    OPENSSL_cleanse(w, sizeof w);
    OPENSSL_cleanse(t, sizeof t);
}

#undef SCRAM_ROTR

// The always-inline kernel is compiled here for AVX2. Calling this on a processor without it
// raises an illegal instruction, so callers must choose from kernels().
__attribute__((target("avx2"))) void run_avx2(std::span<Chain> lanes, unsigned rounds) { run_lanes<8>(lanes, rounds); }

// The same kernel with 16 lanes; it needs AVX-512F on the running processor.
__attribute__((target("avx512f"))) void run_avx512(std::span<Chain> lanes, unsigned rounds) {
    run_lanes<16>(lanes, rounds);
}

// SHA-256 reads bytes big-endian: 01 02 03 04 becomes 0x01020304.
void load_words(std::uint32_t out[8], const Digest& d) {
    for (int k = 0; k < 8; ++k)
        out[k] = static_cast<std::uint32_t>(d[4 * k]) << 24 | static_cast<std::uint32_t>(d[4 * k + 1]) << 16 |
                 static_cast<std::uint32_t>(d[4 * k + 2]) << 8 | d[4 * k + 3];
}

// The inverse of load_words, most significant byte first.
void store_words(Digest& out, const std::uint32_t in[8]) {
    for (int k = 0; k < 8; ++k) {
        out[4 * k] = static_cast<unsigned char>(in[k] >> 24);
        out[4 * k + 1] = static_cast<unsigned char>(in[k] >> 16);
        out[4 * k + 2] = static_cast<unsigned char>(in[k] >> 8);
        out[4 * k + 3] = static_cast<unsigned char>(in[k]);
    }
}

// PBKDF2's block index 1, big-endian. One SHA-256 block already yields the full 32-byte result, so
// no further index is needed.
constexpr unsigned char FIRST_BLOCK[4] = {0, 0, 0, 1};

// Stretches that share one iteration count, all on `kernel` (a vector one), at most its lanes.
void stretch_lanes(Kernel kernel, std::span<const Stretch* const> group, std::span<Digest* const> out) {
    // Sized for the widest kernel. The group must not be empty, because its front is read below,
    // nor exceed the chosen kernel's lanes.
    std::array<Chain, 16> chains;
    const std::span<Chain> lanes(chains.data(), group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        const HmacKey key(group[i]->password);
        // The first U covers salt and block index, whose length varies, so it goes through the
        // general HMAC. Later rounds have fixed-size messages and run in lanes.
        Digest u = key.mac({group[i]->salt, FIRST_BLOCK});
        // The pad was exactly one 64-byte block, so OpenSSL has nothing buffered and h is the
        // complete chaining state.
        std::memcpy(lanes[i].inner, key.inner.h, sizeof lanes[i].inner);
        std::memcpy(lanes[i].outer, key.outer.h, sizeof lanes[i].outer);
        load_words(lanes[i].u, u);
        // The running XOR starts as the first U.
        load_words(lanes[i].sum, u);
        OPENSSL_cleanse(u.data(), u.size());
    }
    const unsigned iterations = group.front()->iterations;
    // The first iteration is already done. The test keeps a count of 0 from wrapping around to a
    // huge number; 0 and 1 give the same result, as in pbkdf2_sha256.
    const unsigned rounds = iterations > 1 ? iterations - 1 : 0;
    if (kernel == Kernel::avx512)
        run_avx512(lanes, rounds);
    else
        run_avx2(lanes, rounds);
    for (std::size_t i = 0; i < group.size(); ++i) store_words(*out[i], lanes[i].sum);
    OPENSSL_cleanse(chains.data(), sizeof chains);
}

}  // namespace

std::string_view kernel_name(Kernel kernel) {
    switch (kernel) {
        case Kernel::scalar: return "scalar";
        case Kernel::avx2: return "avx2";
        case Kernel::avx512: return "avx512";
    }
    return "scalar";
}

// These counts must match the template arguments in run_avx2 and run_avx512, and must not exceed
// the 16-element arrays that hold a group.
std::size_t kernel_lanes(Kernel kernel) {
    switch (kernel) {
        case Kernel::scalar: return 1;
        case Kernel::avx2: return 8;
        case Kernel::avx512: return 16;
    }
    return 1;
}

// Detected once, on first use, and listed from narrowest to widest, so back() is the widest. The
// scalar entry is unconditional, so the list is not empty.
const std::vector<Kernel>& kernels() {
    static const std::vector<Kernel> found = [] {
        std::vector<Kernel> k{Kernel::scalar};
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) k.push_back(Kernel::avx2);
        if (__builtin_cpu_supports("avx512f")) k.push_back(Kernel::avx512);
        return k;
    }();
    return found;
}

void pbkdf2_sha256_many(std::span<const Stretch> stretches, std::span<Digest> out, std::optional<Kernel> kernel) {
    const auto& here = kernels();
    // A requested kernel this processor lacks is treated as no request, so the widest available
    // one is used instead.
    if (kernel && std::find(here.begin(), here.end(), *kernel) == here.end()) kernel.reset();
    const Kernel widest = kernel.value_or(here.back());
    // Equal iteration counts side by side; in practice every stretch has the same.
    std::vector<std::size_t> order(stretches.size());
    // Sorts indices rather than the stretches, so each result still lands at its input's position.
    // out must have at least as many elements as stretches.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return stretches[a].iterations < stretches[b].iterations; });
    std::array<const Stretch*, 16> group;
    std::array<Digest*, 16> group_out;
    for (std::size_t at = 0; at < order.size();) {
        std::size_t n = 0;
        // A group ends when the lanes are full or the iteration count changes, since all lanes run
        // the same number of rounds. With AVX2, 19 equal stretches run as 8, 8 and 3. The first
        // one matches itself, so n is at least 1.
        while (n < kernel_lanes(widest) && at + n < order.size() &&
               stretches[order[at + n]].iterations == stretches[order[at]].iterations) {
            group[n] = &stretches[order[at + n]];
            group_out[n] = &out[order[at + n]];
            ++n;
        }
        // One chain alone costs about as much in lanes as on its own: leave it to the scalar path.
        if (widest == Kernel::scalar || (n == 1 && !kernel)) {
            *group_out[0] = pbkdf2_sha256(group[0]->password, group[0]->salt, group[0]->iterations);
            // The scalar kernel has one lane, so n is 1 on both ways into this branch.
            at += 1;
            continue;
        }
        stretch_lanes(widest, std::span(group.data(), n), std::span(group_out.data(), n));
        at += n;
    }
}

Digest pbkdf2_sha256(std::string_view password, std::span<const unsigned char> salt, unsigned iterations) {
    const HmacKey key(password);
    Digest u = key.mac({salt, FIRST_BLOCK});
    Digest result = u;
    // The rounds, written out: each is two compressions, and anything more per round shows.
    SHA256_CTX c;
    // Starts at 1 because u already holds the first iteration: a count of 4096 makes 4095 passes.
    for (unsigned i = 1; i < iterations; ++i) {
        c = key.inner;
        SHA256_Update(&c, u.data(), u.size());
        SHA256_Final(u.data(), &c);
        c = key.outer;
        SHA256_Update(&c, u.data(), u.size());
        SHA256_Final(u.data(), &c);
        for (std::size_t j = 0; j < result.size(); ++j) result[j] ^= u[j];
    }
    OPENSSL_cleanse(&c, sizeof c);
    // Only the intermediate value is wiped; the caller owns the returned key and has to wipe it.
    OPENSSL_cleanse(u.data(), u.size());
    return result;
}

bool stretched_here(std::string_view password) {
    // Accepts ASCII only, the empty password included. SCRAM normalises other text with SASLprep
    // before hashing, which can change the password, and that step is not done here.
    return std::none_of(password.begin(), password.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::optional<std::string> verifier(std::string_view password, std::span<const unsigned char> salt,
                                    unsigned iterations) {
    if (!stretched_here(password)) return std::nullopt;
    Digest salted = pbkdf2_sha256(password, salt, iterations);
    // Also wipes salted, so no copy is left to clean up here.
    return verifier_from_salted(salted, salt, iterations);
}

std::string verifier_from_salted(Digest& salted, std::span<const unsigned char> salt, unsigned iterations) {
    // The salted password becomes the HMAC key for both derived keys.
    const HmacKey key(std::string_view(reinterpret_cast<const char*>(salted.data()), salted.size()));
    // The caller's buffer is zeroed as soon as the key states exist, so it cannot be used for a
    // second call.
    OPENSSL_cleanse(salted.data(), salted.size());
    Digest client_key = key.mac({bytes("Client Key")});
    Digest stored_key;
    // The verifier carries only the hash of the client key. The client key itself would be enough
    // to log in, so it is wiped right after.
    SHA256(client_key.data(), client_key.size(), stored_key.data());
    OPENSSL_cleanse(client_key.data(), client_key.size());
    const Digest server_key = key.mac({bytes("Server Key")});
    // The form PostgreSQL stores for a role: method, iterations, salt, stored key and server key,
    // with the last three in base64.
    return "SCRAM-SHA-256$" + std::to_string(iterations) + ":" + base64(salt) + "$" + base64(stored_key) + ":" +
           base64(server_key);
}

std::optional<std::string> Memo::find(std::string_view role, std::string_view password) const {
    // Hashed before the lock is taken, so other threads do not wait for it.
    const Digest d = digest_of(password);
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(std::string(role));
    // A hit needs the same role and the same password, so a changed password misses. CRYPTO_memcmp
    // takes the same time wherever the digests differ.
    if (it == entries_.end() || CRYPTO_memcmp(it->second.password_digest.data(), d.data(), d.size()) != 0)
        return std::nullopt;
    // The result is copied while the lock is still held.
    return it->second.verifier;
}

void Memo::remember(std::string_view role, std::string_view password, std::string verifier) {
    Entry entry{digest_of(password), std::move(verifier)};
    const std::lock_guard lock(mutex_);
    // A new role arriving at a full map empties the whole map, which bounds its size without
    // tracking age; replacing a known role's entry does not. Dropped entries simply miss on the
    // next find.
    if (entries_.size() >= MAX_ENTRIES && !entries_.contains(std::string(role))) entries_.clear();
    entries_.insert_or_assign(std::string(role), std::move(entry));
}

void Memo::forget(std::string_view role) {
    const std::lock_guard lock(mutex_);
    // Erasing a role that has no entry does nothing.
    entries_.erase(std::string(role));
}

Memo& memo() {
    // One instance for the whole process, built on first use; C++ guarantees that concurrent first
    // calls construct it once.
    static Memo instance;
    return instance;
}

}  // namespace bouncer::scram
