#pragma once
// Signed session cookies carrying the signed-in user's claims.
//
// Value: base64url(payload) "." base64url(HMAC-SHA256(secret, base64url(payload))), where the
// payload is the JSON object {"v":1,"exp":<unix seconds>,"u":<UserClaims as JSON>}. The value
// uses only cookie-safe characters. Decoding checks the MAC in constant time (CRYPTO_memcmp)
// before it reads anything else, then the version and the expiry: a tampered, truncated,
// foreign or expired cookie is ErrorKind::session, never a user.
//
// The claims are readable by whoever holds the cookie (signed, not encrypted): they hold no
// secret. Keep the cookie HttpOnly.

#include "oidc/error.hpp"

#include "common/auth.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace oidc {

// Longer cookie values are refused before any work.
inline constexpr std::size_t kMaxSessionCookie = 4096;
// Secrets shorter than this are refused: the MAC is only as strong as its key.
inline constexpr std::size_t kMinSessionSecret = 32;

struct Session {
    common::auth::UserClaims claims;
    std::chrono::system_clock::time_point expires;
};

class SessionCodec {
public:
    // ErrorKind::config for a secret shorter than kMinSessionSecret bytes.
    static std::expected<SessionCodec, Error> create(std::string secret);

    std::string encode(const common::auth::UserClaims& claims, std::chrono::system_clock::time_point expires) const;
    std::expected<Session, Error> decode(std::string_view cookie,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

private:
    explicit SessionCodec(std::string secret) : secret_(std::move(secret)) {}
    std::string mac(std::string_view data) const;
    std::string secret_;
};

}  // namespace oidc
