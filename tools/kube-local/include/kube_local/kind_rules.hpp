#pragma once
// The parts of a real server's validation of built-in kinds that an operator's builders can get
// wrong: names of containers, ports and volumes, references from mounts to volumes and from
// environment variables to Secrets, port numbers and quantities, a Deployment's selector against
// its template's labels, a Service's ports, a claim's access modes and storage, the keys of
// ConfigMaps and Secrets and the values of ConfigMaps. A cluster refuses such objects; so does
// this server, with apimachinery's texts. (Everything else about these kinds is stored as sent.)

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube_local/api_error.hpp"

namespace kube_local {

// Checks `object`, a whole object of the kind `group`/`kind`, named `name`; kinds without
// rules here pass. A value of the wrong JSON type is a 400, any other breach a 422 that names
// every field at fault.
std::optional<ApiError> check_kind(std::string_view group, std::string_view kind, std::string_view name,
                                   const nlohmann::json& object);

}  // namespace kube_local
