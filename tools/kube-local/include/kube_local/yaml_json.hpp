#pragma once
// YAML documents as JSON values. Apply bodies arrive as YAML (JSON is a subset) and CRD
// manifests are multi-document YAML files.
//
// Plain scalars are typed the YAML 1.2 core way (null, true/false, integers, floats); quoted
// scalars stay strings. Empty documents (a lone `---`) are skipped.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kube_local {

std::expected<std::vector<nlohmann::json>, std::string> parse_yaml_documents(std::string_view text);

// Exactly one document; an empty text is an error.
std::expected<nlohmann::json, std::string> parse_yaml_document(std::string_view text);

}  // namespace kube_local
