#pragma once
// A custom resource held to its CRD's structural schema, as a real server holds it: types,
// required members, enums, patterns, lengths, bounds, item counts, the uniqueness of set and map
// lists and the x-kubernetes-validations rules that `CelProgram` reads, at every depth, with
// apimachinery's texts; and given the schema's defaults. Not checked: string formats, and rules
// that compare with the old object or use CEL beyond that subset.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube_local/api_error.hpp"

namespace kube_local {

// A schema read once, when its CRD defines the kind: every write of the kind is checked
// against it without looking anything up in the schema's JSON.
struct CompiledSchema;
std::shared_ptr<const CompiledSchema> compile_schema(const nlohmann::json& schema);

// The schema's per-key lists (x-kubernetes-list-type map, with their keys), by the dotted names
// Kind::list_keys takes: each property adds its name and a list's items add nothing, so a list
// inside the items of another is named through it ("spec.ports.targets").
std::map<std::string, std::vector<std::string>, std::less<>> per_key_lists(const CompiledSchema& schema);

// Drops what the schema does not declare, at every depth, as a server prunes a custom resource
// before it stores it: members that are no property (unless additionalProperties or
// x-kubernetes-preserve-unknown-fields keeps them; an embedded resource keeps apiVersion, kind
// and metadata), and nulls where the schema is not nullable. Answers the dropped members' paths
// ("spec.ports[0].bogus"), for a strict write to refuse; dropped nulls are not among them.
std::vector<std::string> prune_unknown(const CompiledSchema& schema, nlohmann::json& object);

// Gives absent members the defaults the schema names, wherever their parent object is there,
// as a server does before it stores a custom resource.
void apply_defaults(const CompiledSchema& schema, nlohmann::json& object);

// Checks every top-level member of `object` but apiVersion, kind and metadata against the
// schema. Every breach found is a cause of the one 422 returned, named after `group`, `kind`
// and `name`.
std::optional<ApiError> check_schema(std::string_view group, std::string_view kind, std::string_view name,
                                     const CompiledSchema& schema, const nlohmann::json& object);

}  // namespace kube_local
