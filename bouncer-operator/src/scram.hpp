#pragma once
// SCRAM-SHA-256 verifiers for tenant roles, made on this side so that the clear password never
// reaches the server, and remembered so that the pass after pass that sets the same password
// again does not stretch it again.
//
// Why not libpq's PQencryptPasswordConn alone: it takes about 13 ms per verifier here (HMAC
// contexts made anew, with their locks, on each of the 4096 rounds), the biggest single cost of
// an apply. Keeping the two HMAC key states and copying them per round does the same rounds in
// about a fifth of that. Passwords that are not plain ASCII go to libpq: PostgreSQL runs them
// through SASLprep first, and an ASCII password is the one case SASLprep leaves as it is.
//
// Even so one stretch is 8192 SHA-256 compressions (about 4 ms on a CPU without SHA extensions).
// Where the CPU has wide vector units, pbkdf2_sha256_many runs up to 16 stretches side by side in
// the lanes of one vector kernel for about the cost of one; scram_batcher.hpp gathers the
// stretches of passes that run at about the same time into such batches.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bouncer::scram {

inline constexpr unsigned ITERATIONS = 4096;
inline constexpr std::size_t SALT_BYTES = 16;

using Digest = std::array<unsigned char, 32>;

// PBKDF2-HMAC-SHA-256 with one 32-byte block of output (what SCRAM-SHA-256 calls SaltedPassword).
Digest pbkdf2_sha256(std::string_view password, std::span<const unsigned char> salt, unsigned iterations);

// The ways to run stretches, by how many run side by side: one at a time (OpenSSL's SHA-256), 8
// in AVX2 lanes, 16 in AVX-512 lanes. All give the same bytes.
enum class Kernel { scalar, avx2, avx512 };
std::string_view kernel_name(Kernel kernel);
std::size_t kernel_lanes(Kernel kernel);
// The kernels this CPU can run, scalar first, the widest last.
const std::vector<Kernel>& kernels();

// One stretch of a batch; the views must outlive the call.
struct Stretch {
    std::string_view password;
    std::span<const unsigned char> salt;
    unsigned iterations = ITERATIONS;
};

// pbkdf2_sha256 of each of `stretches` into the same place of `out` (which has as many). Without
// `kernel` each group of equal iteration counts goes to the widest kernel in chunks of its lanes,
// and a lone stretch, for which lanes cost more than they save, to the scalar one; with `kernel`
// (one of kernels()) everything runs on that one. Key material and lane states are cleansed.
void pbkdf2_sha256_many(std::span<const Stretch> stretches, std::span<Digest> out,
                        std::optional<Kernel> kernel = std::nullopt);

// The verifier PostgreSQL stores for `password`:
// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>", the last three in base64.
// Absent when the password holds a byte outside ASCII (see above).
std::optional<std::string> verifier(std::string_view password, std::span<const unsigned char> salt,
                                    unsigned iterations = ITERATIONS);
// True when verifier() makes the verifier of `password` itself (plain ASCII).
bool stretched_here(std::string_view password);
// The verifier from the stretched password (SaltedPassword), which is cleansed.
std::string verifier_from_salted(Digest& salted, std::span<const unsigned char> salt, unsigned iterations);

// The verifier of the last password set for each role, keyed by the role and a digest of the
// password (the password itself is not kept). Reusing it sets the same password again: the role
// accepts exactly the passwords it accepted before. Thread-safe; bounded by the number of roles.
class Memo {
public:
    std::optional<std::string> find(std::string_view role, std::string_view password) const;
    void remember(std::string_view role, std::string_view password, std::string verifier);
    void forget(std::string_view role);

private:
    struct Entry {
        Digest password_digest;
        std::string verifier;
    };
    // Far more roles than one server holds; past it the memo starts over rather than grow.
    static constexpr std::size_t MAX_ENTRIES = 1 << 16;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// The process's memo, shared by every apply.
Memo& memo();

}  // namespace bouncer::scram
