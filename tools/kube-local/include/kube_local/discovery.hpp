#pragma once
// Documents that describe what the server serves: discovery lists, OpenAPI schemas (kubectl
// reads /openapi/v3 before an apply) and the Table form of objects that `kubectl get` prints.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube_local/kinds.hpp"

namespace kube_local {

nlohmann::json version_document();
nlohmann::json core_versions_document(std::string_view address);
nlohmann::json group_list_document(const Registry& registry);
// Null when the group/version is not served.
nlohmann::json resource_list_document(const Registry& registry, std::string_view group, std::string_view version);

nlohmann::json openapi_v3_root(const Registry& registry);
// `group` empty for the core group. Null when not served.
nlohmann::json openapi_v3_group(const Registry& registry, std::string_view group, std::string_view version);
nlohmann::json openapi_v2(const Registry& registry);
// The same document's protobuf form (gnostic's openapi.v2.Document), for clients that accept
// nothing else, without definitions: kubectl then leaves the checking of objects to the
// server, which checks every write against its schema anyway.
std::string openapi_v2_protobuf();

// `objects` is a list of objects of one kind; columns are the CRD's printer columns (or Name
// and Age for kinds without them).
nlohmann::json to_table(const Kind& kind, const nlohmann::json& objects, const std::string& resource_version);

// The value a printer-column JSONPath (`.a.b`, `.a[0]`, `.a[?(@.k=="v")].b`) selects, or null.
nlohmann::json eval_column_path(const nlohmann::json& object, std::string_view path);

}  // namespace kube_local
