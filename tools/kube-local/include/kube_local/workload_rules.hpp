#pragma once
// The parts of a real server's validation of Deployments, Services and claims that an operator's
// builders can get wrong: names of containers, ports and volumes, references from mounts to
// volumes and from environment variables to Secrets, port numbers, the Deployment's selector
// against its template's labels, the Service's ports. A cluster refuses such objects; so does
// this server, with apimachinery's texts. (Everything else about these kinds is stored as sent.)

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube_local/api_error.hpp"

namespace kube_local {

// `object` is a whole apps/v1 Deployment; a value of the wrong JSON type is a 400, any other
// breach a 422 that names every field at fault.
std::optional<ApiError> check_deployment(std::string_view name, const nlohmann::json& object);

// The same for a v1 PersistentVolumeClaim: access modes, and a storage request.
std::optional<ApiError> check_claim(std::string_view name, const nlohmann::json& object);

// The same for a v1 Service.
std::optional<ApiError> check_service(std::string_view name, const nlohmann::json& object);

}  // namespace kube_local
