#pragma once
// base64url without padding (RFC 4648 section 5), as JWS, PKCE and our cookies use it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oidc {

std::string base64url_encode(std::span<const unsigned char> bytes);
std::string base64url_encode(std::string_view bytes);

// Strict: only the url-safe alphabet, no padding, no whitespace, and the unused low bits of the
// last character zero (so every byte string has exactly one encoding). Absent otherwise.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace oidc
