#pragma once
// The kinds the server knows: the built-in ones it plays (core, apps, coordination, cert-manager,
// OpenShift Route) and the custom resources registered from CustomResourceDefinitions.
//
// Objects of a kind are stored under `Kind::key()` (group/plural) whatever version they were
// written at: the server does not convert between versions, it serves every served version
// of a kind with the same objects.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kube_local {

struct CompiledSchema;  // schema_rules.hpp

struct PrinterColumn {
    std::string name;
    std::string type;  // integer, number, string, boolean, date
    std::string format;
    std::string description;
    std::string json_path;
    int priority = 0;
};

struct Kind {
    std::string group;  // "" for the core group
    std::vector<std::string> versions;  // served versions, the preferred one first
    std::string kind;
    std::string plural;
    std::string singular;
    std::string list_kind;
    std::vector<std::string> short_names;
    std::vector<std::string> categories;
    bool namespaced = true;
    bool has_status = false;  // a status subresource
    bool custom = false;      // defined by a CRD: CR rules for delete answers, PUT and patches
    bool tracks_generation = false;
    bool generation_on_annotations = false;  // Deployments
    std::vector<PrinterColumn> columns;      // additional printer columns
    nlohmann::json schema;                   // openAPIV3Schema of the preferred version, or null
    std::shared_ptr<const CompiledSchema> checks;  // the same, read for checking writes; or null
    // The schema's per-key lists by their dotted names, read once from it (see list_keys).
    std::map<std::string, std::vector<std::string>, std::less<>> schema_list_keys;

    std::string key() const { return group + "/" + plural; }
    std::string api_version(std::string_view version) const;
    bool serves(std::string_view version) const;
    // "configmaps" or "deployments.apps", the form error messages use.
    std::string resource_text() const;

    // Keys of a list that merges per item (listType=map), e.g. {"port","protocol"} for a
    // Service's spec.ports; absent for atomic lists. `path` names the list by field names from
    // the object's root, list items left out ("spec.template.spec.containers.ports"). Null for an
    // atomic list; the keys live as long as the kind.
    const std::vector<std::string>* list_keys(std::string_view path) const;
};

using KindPtr = std::shared_ptr<const Kind>;

// Kind::key()'s text for a lookup, made in a buffer of the thread's and good until its next
// call: made anew, most keys are longer than a string holds in place, and every lookup of a
// write cost an allocation.
const std::string& lookup_key(std::string_view group, std::string_view plural);

struct RegistryOptions {
    bool openshift_routes = true;
};

class Registry {
public:
    explicit Registry(RegistryOptions options = {});

    // By URL coordinates; absent when the group/version/plural is not served.
    KindPtr find(std::string_view group, std::string_view version, std::string_view plural) const;
    // By group and Kind (for objects in a manifest).
    KindPtr find_kind(std::string_view group, std::string_view kind) const;
    KindPtr find_key(std::string_view key) const;

    // Registers (or replaces) the kind a CRD defines. The error text says what is wrong.
    std::expected<KindPtr, std::string> add_crd(const nlohmann::json& crd);
    void remove_crd(std::string_view group, std::string_view plural);

    // Every kind, in a stable order (group, then plural).
    std::vector<KindPtr> all() const;

private:
    void add(Kind kind);
    std::map<std::string, KindPtr, std::less<>> by_key_;
};

// The kind a CRD defines, without registering it.
std::expected<Kind, std::string> kind_from_crd(const nlohmann::json& crd);

// "group/version" or "version" split; group empty for the core group.
std::pair<std::string, std::string> split_api_version(std::string_view api_version);

}  // namespace kube_local
