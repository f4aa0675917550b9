#pragma once
// JWS compact serialization (RFC 7515) with a JSON payload, and its signature check.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "oidc/error.hpp"
#include "oidc/jwk.hpp"

namespace oidc {

// Tokens longer than this are refused before any decoding.
inline constexpr std::size_t kMaxTokenSize = 16 * 1024;

struct Jws {
    nlohmann::json header;      // a JSON object
    nlohmann::json payload;     // a JSON object (the JWT claims set)
    std::string alg;            // header "alg"
    std::string kid;            // header "kid", empty when absent
    std::string signing_input;  // "<header>.<payload>" as it stood in the token
    std::string signature;      // decoded bytes
};

// Three base64url parts with a JSON object header carrying a string "alg" and a JSON object
// payload. A header with "crit" is refused: no extension is understood here.
std::expected<Jws, Error> parse_jws(std::string_view compact);

// Checks the signature of `jws` with `key` for `alg` (RS256: RSASSA-PKCS1-v1_5 with SHA-256;
// ES256: ECDSA P-256 with SHA-256 over the raw 64-byte r||s form). Any other alg, and a key of
// the wrong type for the alg, are refused.
std::expected<void, Error> verify_signature(const Jws& jws, const Jwk& key);

}  // namespace oidc
