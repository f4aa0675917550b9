#pragma once
// Test signing keys: fresh RSA (RS256) and P-256 (ES256) keys, their public JWKs, and compact
// JWTs signed with them, so tests can mint any token a provider might send.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "oidc/jwk.hpp"

namespace oidc::testing {

class SigningKey {
  public:
    static SigningKey rsa(std::string kid, int bits = 2048);
    static SigningKey ec(std::string kid);

    const std::string& kid() const { return kid_; }
    // "RS256" or "ES256".
    std::string alg() const;
    // The public JWK with kid, alg and "use":"sig".
    nlohmann::json public_jwk() const;
    // A compact JWS of `claims`: header {"alg","typ":"JWT","kid"} merged with `header`
    // (members set to null are removed, e.g. {"kid":null}).
    std::string sign(const nlohmann::json& claims,
                     const nlohmann::json& header = nlohmann::json::object()) const;

  private:
    SigningKey(std::string kid, KeyType type, PKey key)
        : kid_(std::move(kid)), type_(type), key_(std::move(key)) {}
    std::string kid_;
    KeyType type_;
    PKey key_;
};

// {"keys":[...]} of the keys' public JWKs.
nlohmann::json jwks(const std::vector<const SigningKey*>& keys);

// An unsigned token: header {"alg":"none"}, empty signature.
std::string unsigned_token(const nlohmann::json& claims);

// Claims that pass the checks for `issuer` and `client_id` at `now`: sub, iss, aud, iat, exp
// one hour later.
nlohmann::json valid_claims(const std::string& issuer, const std::string& client_id,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace oidc::testing
