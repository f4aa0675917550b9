#pragma once
// Verifying a signed JWT (an ID token, or an access token in JWT form) and reading the user's
// claims from it.
//
// Order of checks in `verify_jwt`: shape (parse_jws) -> algorithm allowed ("none" never is) ->
// key (by kid; unknown kid is ErrorKind::unknown_key so a caller can refetch the JWKS) ->
// signature -> claims. Claims are judged only once the signature holds.
//
// Claim rules (`check_claims`):
// - "iss" equals the configured issuer exactly;
// - "aud" (a string or an array of strings) contains the client id, or else "azp" equals it; an
//   "azp" that is present and names another client is refused;
// - "exp" is required and a number: now <= exp + leeway;
// - "nbf", when present, a number with nbf <= now + leeway;
// - "iat", when present, a number not later than now + leeway;
// - "nonce", when one is expected, equals it exactly (ID tokens of a browser login);
// - "sub" is a non-empty string.

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth.hpp"
#include "oidc/error.hpp"
#include "oidc/jwk.hpp"

namespace oidc {

struct VerifyOptions {
    std::string issuer;
    std::string client_id;
    std::vector<std::string> algorithms{"RS256", "ES256"};
    std::chrono::seconds leeway{60};
    std::optional<std::string> nonce{};
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The verified claims set.
std::expected<nlohmann::json, Error> verify_jwt(std::string_view token, const Jwks& keys,
                                                const VerifyOptions& options);

std::expected<void, Error> check_claims(const nlohmann::json& claims, const VerifyOptions& options);

// The user's claims from a verified claims set. Claim names read:
//   sub                -> sub (required, non-empty string)
//   email              -> email
//   plan               -> plan
//   stripe_customer_id -> stripe_customer_id
//   display_name       -> display_name, else the standard "name" claim
//   content_expires    -> content_expires (boolean)
//   is_admin           -> is_admin (boolean)
// A claim of the wrong type counts as absent.
std::expected<common::auth::UserClaims, Error> user_claims(const nlohmann::json& claims);

}  // namespace oidc
