#pragma once
// A failed API request as the Kubernetes API reports it: an HTTP code plus a `Status` body whose
// reason, message and details follow apimachinery's shapes, so clients written against a real
// cluster map errors the same way here.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kube_local {

struct ApiError {
    int code = 500;
    std::string reason;   // "NotFound", "Conflict", ...
    std::string message;  // human text, shaped like the real server's
    nlohmann::json details = nullptr;  // {name, group, kind, causes[]} or null

    // The `Status` object sent as the body of the error answer.
    nlohmann::json status() const;
    // Its JSON text, written straight from the error (the same text the object writes out).
    std::string status_text() const;
};

// `resource` is the plural, `group` empty for the core group.
ApiError not_found(std::string_view group, std::string_view resource, std::string_view name);
ApiError not_served();  // "the server could not find the requested resource"
ApiError already_exists(std::string_view group, std::string_view resource, std::string_view name);
ApiError conflict(std::string_view group, std::string_view resource, std::string_view name,
                  std::string_view cause);
ApiError stale_resource_version(std::string_view group, std::string_view resource, std::string_view name);
// `kind` is the Kind (not the plural); each cause is {reason, message, field}.
ApiError invalid(std::string_view group, std::string_view kind, std::string_view name,
                 const nlohmann::json& causes);
ApiError bad_request(std::string message);
ApiError unsupported_media_type(std::string message);
ApiError method_not_allowed();
ApiError expired(std::string message);  // 410
ApiError generic(int code, std::string reason, std::string message);

// One cause of an `invalid` error: {reason, message, field}.
nlohmann::json field_cause(std::string_view reason, std::string_view field, std::string message);

// A value as a refusal's message shows it: its JSON text, with bytes that are not UTF-8 replaced
// (a name from the path or a protobuf field can hold them, and nlohmann's own writing throws).
std::string value_text(const nlohmann::json& value);

// "configmaps" or "deployments.apps".
std::string qualified_resource(std::string_view group, std::string_view resource);

}  // namespace kube_local
