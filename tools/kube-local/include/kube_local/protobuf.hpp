#pragma once
// Objects in the protobuf form of the Kubernetes API, which kubectl's imperative commands
// (`kubectl create namespace`, `create secret`, `create configmap`) send for built-in kinds:
// "k8s\0", then a runtime.Unknown holding the type and the object's own bytes.
//
// Only the kinds those commands create here are read, and of each only the fields a client
// may set; a field this reader does not know, set to anything but its default, refuses the
// whole object rather than being dropped from it.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kube_local {

inline constexpr std::string_view PROTOBUF_MEDIA_TYPE = "application/vnd.kubernetes.protobuf";

// The object as JSON (Secret and ConfigMap bytes in base64, as in their JSON form), or why
// it cannot be read.
std::expected<nlohmann::json, std::string> object_from_protobuf(std::string_view body);

// Appends a length-delimited field (a string, bytes or a nested message) in the wire format.
void append_protobuf_field(std::string& out, unsigned number, std::string_view bytes);

}  // namespace kube_local
