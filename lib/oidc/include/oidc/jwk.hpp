#pragma once
// JSON Web Keys (RFC 7517) as OpenSSL public keys.
//
// Accepted: RSA keys ("kty":"RSA", "n", "e"; modulus of at least 2048 bits, as RFC 7518 asks of
// RS256) and EC keys on P-256 ("kty":"EC", "crv":"P-256", "x", "y", each exactly 32 bytes and a
// point on the curve). In a key set, keys of other kinds, keys marked "use" other than "sig" and
// keys that fail those checks are skipped, so one odd key never hides the others.

#include <openssl/types.h>

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oidc/error.hpp"

namespace oidc {

struct PKeyFree {
    void operator()(EVP_PKEY* key) const;
};
using PKey = std::shared_ptr<EVP_PKEY>;

enum class KeyType { rsa, ec_p256 };

struct Jwk {
    std::string kid;  // may be empty
    KeyType type = KeyType::rsa;
    std::string alg;  // the key's "alg", empty when it names none
    PKey key;
};

struct Jwks {
    std::vector<Jwk> keys;

    // The keys a token signed with `alg` and carrying `kid` (empty: none given) may be checked
    // against: with a kid, the keys of that kid; without, every key. Only keys whose type fits
    // the algorithm and whose own "alg", if any, equals it.
    std::vector<const Jwk*> candidates(std::string_view kid, std::string_view alg) const;
    bool has_kid(std::string_view kid) const;
};

std::expected<Jwk, Error> parse_jwk(const nlohmann::json& jwk);
// A JWK Set document: an object with a "keys" array.
std::expected<Jwks, Error> parse_jwks(std::string_view document);

// The key type an algorithm needs: RS256 -> rsa, ES256 -> ec_p256; absent for anything else.
std::optional<KeyType> key_type_for(std::string_view alg);

}  // namespace oidc
