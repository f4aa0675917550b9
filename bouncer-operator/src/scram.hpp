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

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace bouncer::scram {

inline constexpr unsigned ITERATIONS = 4096;
inline constexpr std::size_t SALT_BYTES = 16;

using Digest = std::array<unsigned char, 32>;

// PBKDF2-HMAC-SHA-256 with one 32-byte block of output (what SCRAM-SHA-256 calls SaltedPassword).
Digest pbkdf2_sha256(std::string_view password, std::span<const unsigned char> salt, unsigned iterations);

// The verifier PostgreSQL stores for `password`:
// "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>", the last three in base64.
// Absent when the password holds a byte outside ASCII (see above).
std::optional<std::string> verifier(std::string_view password, std::span<const unsigned char> salt,
                                    unsigned iterations = ITERATIONS);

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
