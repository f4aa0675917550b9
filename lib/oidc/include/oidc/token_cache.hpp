#pragma once
// Bearer tokens that already passed `verify_jwt`, so that a client sending the same token with
// every request pays for the signature check once.
//
// An entry is keyed by the exact token bytes and remembers the user's claims, the token's "exp"
// and the generation of the key set that verified it. `find` answers only while
//   - the token is byte for byte the one stored,
//   - the caller's current key generation is the one the token was verified with (a JWKS that
//     changed since, say a key withdrawn by the provider, makes every earlier entry a miss, so
//     the token is checked again against the keys of now), and
//   - now <= exp + leeway, the same expiry rule as `check_claims` (so an entry never outlives
//     its token; expiry is still judged on every request).
// Every other check of `verify_jwt` (issuer, audience, nbf, iat, sub, the signature) holds for
// good once it held: they do not depend on the time going forward. A cache therefore serves one
// issuer and client id (one verifier's options); tokens with a nonce (ID tokens of a login) do
// not belong here.
//
// Bounded: at most `max_entries` entries, and tokens longer than `max_token_size` are not kept.
// When full, expired and stale entries go first, then arbitrary ones. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/auth.hpp"

namespace oidc {

class TokenCache {
  public:
    struct Options {
        std::size_t max_entries = 1024;
        std::size_t max_token_size = 4096;
        // As VerifyOptions::leeway of the verifier that fills the cache.
        std::chrono::seconds leeway{60};
    };

    TokenCache() : TokenCache(Options{}) {}
    explicit TokenCache(Options options) : options_(options) {}

    // The claims stored for `token` under key generation `generation`, while it has not expired
    // at `now`; absent otherwise.
    std::optional<common::auth::UserClaims> find(std::string_view token, std::uint64_t generation,
                                                 std::chrono::system_clock::time_point now) const;

    // Remembers a token that `verify_jwt` accepted with the keys of `generation`; `exp` is its
    // "exp" claim in seconds since the epoch.
    void insert(std::string_view token, std::uint64_t generation, common::auth::UserClaims claims, double exp);

    void clear();
    std::size_t size() const;

  private:
    struct Entry {
        common::auth::UserClaims claims;
        double exp = 0;
        std::uint64_t generation = 0;
    };
    bool live(const Entry& entry, std::uint64_t generation, std::chrono::system_clock::time_point now) const;

    Options options_;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
    std::uint64_t newest_generation_ = 0;  // the highest generation inserted, to spot stale entries
};

}  // namespace oidc
