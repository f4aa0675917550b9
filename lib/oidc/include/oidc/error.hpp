#pragma once
// The one error type of the OIDC library: what went wrong, and a short detail that never holds a
// token, a secret or a signature.

#include <string>
#include <string_view>

namespace oidc {

enum class ErrorKind {
    malformed,              // not a compact JWS / JWK / JSON document of the expected shape
    unsupported_algorithm,  // alg "none", or one not allowed here
    unknown_key,            // no key in the JWKS for the token's kid
    bad_key,                // a JWK that cannot be turned into a usable public key
    bad_signature,
    invalid_claims,  // iss, aud, azp, nbf, iat, nonce or sub unacceptable
    expired,
    discovery,  // the provider's discovery document is unusable
    provider,   // the provider answered with an error (token endpoint)
    transport,  // the provider could not be reached
    session,    // a session cookie that is tampered, expired or malformed
    config,     // unusable settings (e.g. a short session secret)
    crypto,     // OpenSSL failed at something that should not fail (random bytes)
};

std::string_view error_kind_name(ErrorKind kind);

struct Error {
    ErrorKind kind;
    std::string detail;

    // "<kind>: <detail>", e.g. "expired: token expired"
    std::string text() const;
};

}  // namespace oidc
