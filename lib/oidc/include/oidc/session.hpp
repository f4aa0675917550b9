#pragma once
// Signed session cookies carrying the signed-in user's claims, and other short-lived signed
// values (e.g. a login's state, nonce and PKCE verifier between redirect and callback).
//
// Value: base64url(payload) "." base64url(HMAC-SHA256(secret, base64url(payload))), where the
// payload is the JSON object {"v":1,"p":<purpose>,"exp":<unix seconds>,"d":<data>}; a session's
// data is its UserClaims as JSON and its purpose "session". The value uses only cookie-safe
// characters. Reading checks the MAC in constant time (CRYPTO_memcmp) before it looks at
// anything else, then the version, the purpose (a value sealed for one purpose is refused for
// another) and the expiry: a tampered, truncated, foreign, misused or expired value is
// ErrorKind::session, never data.
//
// The data is readable by whoever holds the value (signed, not encrypted): put no secret in it
// that the holder may not see. Keep such cookies HttpOnly.

#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "common/auth.hpp"
#include "oidc/error.hpp"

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

    std::string encode(const common::auth::UserClaims& claims,
                       std::chrono::system_clock::time_point expires) const;
    std::expected<Session, Error> decode(std::string_view cookie, std::chrono::system_clock::time_point now =
                                                                      std::chrono::system_clock::now()) const;

    // Any JSON data, signed for `purpose` until `expires`.
    std::string seal(std::string_view purpose, const nlohmann::json& data,
                     std::chrono::system_clock::time_point expires) const;
    // The data of a value sealed for `purpose`, and its expiry.
    std::expected<std::pair<nlohmann::json, std::chrono::system_clock::time_point>, Error> unseal(
        std::string_view purpose, std::string_view value,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  private:
    explicit SessionCodec(std::string secret) : secret_(std::move(secret)) {}
    std::string mac(std::string_view data) const;
    std::string secret_;
};

}  // namespace oidc
