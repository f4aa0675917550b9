#pragma once
// The rules a real API server holds the metadata of every object to, whatever its kind: names
// are DNS subdomains, label and annotation keys qualified names, label values short tokens,
// owner references complete, finalizers qualified names. An operator that writes what a
// cluster would refuse finds out against this server too. The texts are apimachinery's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube_local/api_error.hpp"

namespace kube_local {

// Why `name` is not a DNS-1123 subdomain (lower case, labels of alphanumerics and '-' joined
// by '.', at most 253 characters), or nothing when it is one.
std::optional<std::string> dns_subdomain_problem(std::string_view name);

// Why `name` is not a DNS-1123 label (a subdomain's single part, at most 63 characters), or
// nothing when it is one. Namespaces are named so.
std::optional<std::string> dns_label_problem(std::string_view name);

// Why `name` is not a DNS-1035 label (a DNS-1123 label that starts with a letter), or nothing
// when it is one. Services are named so.
std::optional<std::string> dns1035_label_problem(std::string_view name);

// Why `key` is not a qualified name (`[prefix/]name`: the prefix a DNS subdomain, the name at
// most 63 alphanumerics, '-', '_' or '.', starting and ending with an alphanumeric); empty
// when it is one.
std::vector<std::string> qualified_name_problems(std::string_view key);

// Why `value` cannot be a label's value, or nothing when it can.
std::optional<std::string> label_value_problem(std::string_view value);

// Checks labels, annotations, ownerReferences and finalizers of `metadata`: a value of the
// wrong JSON type is a 400 (the server cannot decode the object), any other breach a 422 that
// names every field at fault. `kind` and `name` word the 422's message.
std::optional<ApiError> check_object_meta(std::string_view group, std::string_view kind, std::string_view name,
                                          const nlohmann::json& metadata);

}  // namespace kube_local
