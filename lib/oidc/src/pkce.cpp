/*
 * Draws random tokens from OpenSSL and derives from one of them the PKCE verifier and its
 * challenge, the SHA-256 of the verifier in base64url.
 */
#include "oidc/pkce.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

#include "oidc/base64url.hpp"

namespace oidc {

std::expected<std::string, Error> random_token(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        return std::unexpected(Error{ErrorKind::crypto, "no random bytes from openssl"});
    return base64url_encode(buf);
}

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The hash covers the verifier's characters, not the random bytes they encode.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url_encode(std::span<const unsigned char>(digest, sizeof digest));
}

std::expected<Pkce, Error> make_pkce() {
    // 32 bytes become 43 characters without padding.
    auto verifier = random_token(32);
    if (!verifier) return std::unexpected(verifier.error());
    Pkce out;
    out.challenge = pkce_challenge(*verifier);
    out.verifier = std::move(*verifier);
    return out;
}

}  // namespace oidc
