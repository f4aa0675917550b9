#pragma once
// Random values for a login: PKCE (RFC 7636, method S256), state and nonce.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "oidc/error.hpp"

namespace oidc {

// base64url of `bytes` bytes from OpenSSL's CSPRNG (32 bytes give 43 characters).
std::expected<std::string, Error> random_token(std::size_t bytes = 32);

struct Pkce {
    std::string verifier;   // kept by the client until the code exchange
    std::string challenge;  // sent with the authorization request
};

// A fresh verifier of 43 characters and its S256 challenge.
std::expected<Pkce, Error> make_pkce();

// base64url(SHA-256(verifier)).
std::string pkce_challenge(std::string_view verifier);

}  // namespace oidc
