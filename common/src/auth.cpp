/*
 * Converts user claims to and from JSON. Both ways of reading share user_claims_from_json, which
 * returns nothing on bad input; from_json turns that empty result into an exception.
 */
#include "common/auth.hpp"

#include <nlohmann/json.hpp>

namespace common::auth {
namespace {

template <typename T>
void put(nlohmann::json& j, const char* key, const std::optional<T>& value) {
    // Tests presence, not truth: is_admin set to false is still written.
    if (value) j[key] = *value;
}

std::optional<std::string> string_member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> bool_member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    // No conversion takes place: 1 or "true" for is_admin reads as absent.
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace

void to_json(nlohmann::json& j, const UserClaims& claims) {
    // Discards whatever j held before, so no old members survive.
    j = nlohmann::json::object();
    j["sub"] = claims.sub;
    put(j, "email", claims.email);
    put(j, "plan", claims.plan);
    put(j, "stripe_customer_id", claims.stripe_customer_id);
    put(j, "display_name", claims.display_name);
    put(j, "content_expires", claims.content_expires);
    put(j, "is_admin", claims.is_admin);
}

std::optional<UserClaims> user_claims_from_json(const nlohmann::json& j) {
    // Checked first, so the member lookups below only ever see an object.
    if (!j.is_object()) return std::nullopt;
    auto sub = string_member(j, "sub");
    if (!sub || sub->empty()) return std::nullopt;
    UserClaims claims;
    claims.sub = std::move(*sub);
    claims.email = string_member(j, "email");
    claims.plan = string_member(j, "plan");
    claims.stripe_customer_id = string_member(j, "stripe_customer_id");
    claims.display_name = string_member(j, "display_name");
    claims.content_expires = bool_member(j, "content_expires");
    claims.is_admin = bool_member(j, "is_admin");
    return claims;
}

void from_json(const nlohmann::json& j, UserClaims& claims) {
    auto parsed = user_claims_from_json(j);
    // Throws before the assignment, leaving the caller's claims unchanged on failure.
    if (!parsed)
        throw nlohmann::json::type_error::create(302, "user claims need a non-empty string \"sub\"", &j);
    claims = std::move(*parsed);
}

}  // namespace common::auth
