#pragma once
// The signed-in user and the OpenID Connect login settings, shared by the platform's web
// programs.
//
// JSON form of UserClaims (to_json/from_json, found by nlohmann::json through ADL): an object
// whose members carry the field names below; absent optional fields are left out. Reading is
// lenient on purpose: a member of the wrong type counts as absent, except `sub`, which must be
// a non-empty string (from_json throws nlohmann::json::type_error otherwise, so use it inside a
// try block or through `user_claims_from_json`).

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace common::auth {

struct UserClaims {
    std::string sub{};  // the user's id; bots are owned under it
    std::optional<std::string> email{};
    std::optional<std::string> plan{};
    std::optional<std::string> stripe_customer_id{};
    std::optional<std::string> display_name{};
    std::optional<bool> content_expires{};
    std::optional<bool> is_admin{};

    bool operator==(const UserClaims&) const = default;
};

struct OidcConfig {
    std::string issuer_url{};
    std::string client_id{};
    std::string client_secret{};  // never log it
    std::string redirect_url{};

    bool operator==(const OidcConfig&) const = default;
};

void to_json(nlohmann::json& j, const UserClaims& claims);
void from_json(const nlohmann::json& j, UserClaims& claims);

// Without exceptions: absent when `j` is not an object with a non-empty string `sub`.
std::optional<UserClaims> user_claims_from_json(const nlohmann::json& j);

}  // namespace common::auth
