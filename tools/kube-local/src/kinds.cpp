/*
 * Models the resource kinds the server knows and looks them up by group, version, plural or kind
 * name. A Registry starts with built-in kinds; add_crd turns a CustomResourceDefinition document
 * into a further Kind through kind_from_crd, which checks the names and takes status, schema and
 * columns from one preferred version. Entries are shared pointers to const Kind, stored under a
 * key made of group and plural. A change therefore swaps the whole entry, and code still holding
 * the old pointer keeps a complete, unchanged Kind.
 */
#include "kube_local/kinds.hpp"

#include <algorithm>

#include "kube_local/schema_rules.hpp"

namespace kube_local {

using nlohmann::json;

// The core group is the empty string and takes no slash: version "v1" stays "v1", while group
// "apps" gives "apps/v1". split_api_version is the inverse.
std::string Kind::api_version(std::string_view version) const {
    return group.empty() ? std::string(version) : group + "/" + std::string(version);
}

bool Kind::serves(std::string_view version) const {
    return std::find(versions.begin(), versions.end(), version) != versions.end();
}

std::string Kind::resource_text() const { return group.empty() ? plural : plural + "." + group; }

// Splits at the first slash: "apps/v1" gives {"apps", "v1"}. Text without a slash is a core
// version, so "v1" gives {"", "v1"}.
std::pair<std::string, std::string> split_api_version(std::string_view api_version) {
    auto slash = api_version.find('/');
    if (slash == std::string_view::npos) return {"", std::string(api_version)};
    return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

namespace {

using Keys = std::vector<std::string>;

// listType=map lists of the built-in kinds that the operators write.
const std::map<std::string, std::map<std::string, Keys, std::less<>>, std::less<>>& builtin_list_keys() {
    // Built once on first use and then constant, so list_keys can hand out pointers into it. The
    // outer key is the kind name without its group, the inner key a dotted path without list
    // indexes.
    static const auto table = [] {
        std::map<std::string, std::map<std::string, Keys, std::less<>>, std::less<>> t;
        // Adds the pod lists under a prefix, because a Deployment nests its pod: "spec.template."
        // leads to paths such as "spec.template.spec.containers.env".
        auto pod = [](const std::string& prefix, std::map<std::string, Keys, std::less<>>& m) {
            for (const char* c : {"containers", "initContainers"}) {
                std::string base = prefix + "spec." + c;
                m[base] = {"name"};
                // Port entries need both fields as identity, since one number may be open for TCP
                // and for UDP at once.
                m[base + ".ports"] = {"containerPort", "protocol"};
                m[base + ".env"] = {"name"};
                m[base + ".volumeMounts"] = {"mountPath"};
            }
            m[prefix + "spec.volumes"] = {"name"};
            m[prefix + "spec.imagePullSecrets"] = {"name"};
        };
        pod("spec.template.", t["Deployment"]);
        t["Service"]["spec.ports"] = {"port", "protocol"};
        return t;
    }();
    return table;
}

}  // namespace

// Returns the fields that together identify an element of the list at path, or null when no keys
// are known for it. The pointer leads into a static table or into this Kind, so in the latter case
// it must not outlive the Kind.
const std::vector<std::string>* Kind::list_keys(std::string_view path) const {
    static const Keys owner_references{"uid"};
    if (path == "metadata.ownerReferences") return &owner_references;
    const auto* table = &schema_list_keys;
    // A custom kind without a schema also lands here. The built-in Certificate is one: it has no
    // table entry, so the answer is null for everything but owner references.
    if (!custom || schema.is_null()) {
        auto k = builtin_list_keys().find(kind);
        if (k == builtin_list_keys().end()) return nullptr;
        table = &k->second;
    }
    auto p = table->find(path);
    return p == table->end() ? nullptr : &p->second;
}

// Builds a Kind from a CRD or returns the reason it is refused. Nothing is registered here;
// add_crd does that with the result.
std::expected<Kind, std::string> kind_from_crd(const json& crd) {
    if (!crd.is_object() || !crd.contains("spec") || !crd["spec"].is_object()) return std::unexpected("spec is required");
    const json& spec = crd["spec"];
    Kind k;
    // value() gives the default for a missing key but throws when a present one has the wrong JSON
    // type. The catch below turns that into an ordinary error, so the steps here need no type
    // tests.
    try {
        k.group = spec.value("group", "");
        const json& names = spec.value("names", json::object());
        k.kind = names.value("kind", "");
        k.plural = names.value("plural", "");
        k.singular = names.value("singular", "");
        k.list_kind = names.value("listKind", "");
        for (const auto& s : names.value("shortNames", json::array())) k.short_names.push_back(s.get<std::string>());
        for (const auto& s : names.value("categories", json::array())) k.categories.push_back(s.get<std::string>());
        std::string scope = spec.value("scope", "");
        if (scope != "Namespaced" && scope != "Cluster") return std::unexpected("spec.scope must be Namespaced or Cluster");
        k.namespaced = scope == "Namespaced";
        if (k.group.empty()) return std::unexpected("spec.group is required");
        if (k.kind.empty()) return std::unexpected("spec.names.kind is required");
        if (k.plural.empty()) return std::unexpected("spec.names.plural is required");
        // Singular and list names are optional and derived from the kind: "Widget" gives "widget"
        // and "WidgetList".
        if (k.singular.empty()) {
            k.singular = k.kind;
            std::transform(k.singular.begin(), k.singular.end(), k.singular.begin(), ::tolower);
        }
        if (k.list_kind.empty()) k.list_kind = k.kind + "List";
        std::string name = crd.value("/metadata/name"_json_pointer, "");
        // The name has to repeat plural and group, for example "widgets.example.com". As the
        // registry key is made of the same two parts, objects with different names cannot claim
        // one entry.
        if (name != k.plural + "." + k.group)
            return std::unexpected("metadata.name must be spec.names.plural+\".\"+spec.group");
        // value() returns a copy, and binding it to this reference keeps it alive until the try
        // block ends. preferred points into it, so it must not be replaced by a shorter-lived
        // temporary.
        const json& versions = spec.value("versions", json::array());
        const json* preferred = nullptr;
        for (const auto& v : versions) {
            // Unserved versions are passed over even if marked as storage, so preferred is always
            // a version listed in k.versions.
            if (!v.value("served", false)) continue;
            std::string vn = v.value("name", "");
            if (vn.empty()) return std::unexpected("spec.versions[].name is required");
            k.versions.push_back(vn);
            // The first served version is the fallback, and a served storage version takes its
            // place. With v1alpha1 served and v1 both served and stored, preferred moves on to v1.
            if (!preferred || v.value("storage", false)) preferred = &v;
        }
        if (!preferred) return std::unexpected("spec.versions must hold a served version");
        // The preferred (storage) version first: discovery and storage use it.
        std::string pv = preferred->value("name", "");
        // Moves the preferred version to the front and keeps the rest in document order: v1alpha1,
        // v1beta1, v1 becomes v1, v1alpha1, v1beta1.
        std::stable_partition(k.versions.begin(), k.versions.end(), [&](const std::string& v) { return v == pv; });
        k.has_status = preferred->contains("/subresources/status"_json_pointer);
        if (preferred->contains("/schema/openAPIV3Schema"_json_pointer))
            k.schema = (*preferred)["schema"]["openAPIV3Schema"];
        // Without an openAPIV3Schema the schema is still null here. The list keys are derived from
        // the compiled checks, so they stay empty when there are none.
        k.checks = compile_schema(k.schema);
        if (k.checks) k.schema_list_keys = per_key_lists(*k.checks);
        for (const auto& c : preferred->value("additionalPrinterColumns", json::array())) {
            PrinterColumn col;
            col.name = c.value("name", "");
            col.type = c.value("type", "string");
            col.format = c.value("format", "");
            col.description = c.value("description", "");
            col.json_path = c.value("jsonPath", "");
            col.priority = c.value("priority", 0);
            if (col.name.empty() || col.json_path.empty())
                return std::unexpected("additionalPrinterColumns need a name and a jsonPath");
            k.columns.push_back(std::move(col));
        }
    } catch (const json::exception& e) {
        return std::unexpected(std::string("malformed CustomResourceDefinition: ") + e.what());
    }
    // Marks the kind as removable by remove_crd and makes list_keys use the schema's keys when a
    // schema is present.
    k.custom = true;
    k.tracks_generation = true;
    return k;
}

Registry::Registry(RegistryOptions options) {
    // Fills in a kind of the core group at v1; the blocks below then set group and extra traits
    // before adding it. The singular is copied before kind is moved from, and the list name reads
    // k.kind for the same reason.
    auto core = [&](std::string kind, std::string plural, bool namespaced, bool status,
                    std::vector<std::string> shorts = {}) {
        Kind k;
        k.versions = {"v1"};
        k.singular = kind;
        std::transform(k.singular.begin(), k.singular.end(), k.singular.begin(), ::tolower);
        k.kind = std::move(kind);
        k.plural = std::move(plural);
        k.list_kind = k.kind + "List";
        k.namespaced = namespaced;
        k.has_status = status;
        k.short_names = std::move(shorts);
        return k;
    };
    add(core("Namespace", "namespaces", false, true, {"ns"}));
    add(core("Secret", "secrets", true, false));
    add(core("ConfigMap", "configmaps", true, false, {"cm"}));
    add(core("Service", "services", true, true, {"svc"}));
    add(core("PersistentVolumeClaim", "persistentvolumeclaims", true, true, {"pvc"}));
    add(core("Event", "events", true, false, {"ev"}));
    {
        Kind k = core("Deployment", "deployments", true, true, {"deploy"});
        k.group = "apps";
        k.tracks_generation = true;
        k.generation_on_annotations = true;
        add(std::move(k));
    }
    {
        // Event exists in two groups. The group is part of the key, so this entry stands beside
        // the core one instead of replacing it.
        Kind k = core("Event", "events", true, false, {"ev"});
        k.group = "events.k8s.io";
        add(std::move(k));
    }
    {
        Kind k = core("Lease", "leases", true, false);
        k.group = "coordination.k8s.io";
        add(std::move(k));
    }
    {
        Kind k = core("CustomResourceDefinition", "customresourcedefinitions", false, true, {"crd", "crds"});
        k.group = "apiextensions.k8s.io";
        k.tracks_generation = true;
        add(std::move(k));
    }
    {
        // cert-manager's Certificate is itself a custom resource on a real cluster.
        Kind k = core("Certificate", "certificates", true, true, {"cert", "certs"});
        k.group = "cert-manager.io";
        k.custom = true;
        k.tracks_generation = true;
        k.columns = {{"Ready", "string", "", "", R"(.status.conditions[?(@.type=="Ready")].status)", 0},
                     {"Secret", "string", "", "", ".spec.secretName", 0},
                     {"Age", "date", "", "", ".metadata.creationTimestamp", 0}};
        add(std::move(k));
    }
    if (options.openshift_routes) {
        Kind k = core("Route", "routes", true, true);
        k.group = "route.openshift.io";
        k.tracks_generation = true;
        add(std::move(k));
    }
}

// Builds "group/plural" for map lookups, such as "apps/deployments" or "/secrets" for the core
// group; it has to match what Kind::key() yields. The buffer is reused per thread, so the result
// is valid until the next call on that thread and must be copied to be kept.
const std::string& lookup_key(std::string_view group, std::string_view plural) {
    thread_local std::string key;
    key.assign(group).append(1, '/').append(plural);
    return key;
}

// The key is taken before the kind is moved into the shared pointer. An entry with the same key is
// replaced.
void Registry::add(Kind kind) {
    auto key = kind.key();
    by_key_[key] = std::make_shared<const Kind>(std::move(kind));
}

// Null means either an unknown resource or a version it does not serve. The versions of a resource
// share one Kind, so the result does not tell which was asked for.
KindPtr Registry::find(std::string_view group, std::string_view version, std::string_view plural) const {
    auto it = by_key_.find(lookup_key(group, plural));
    if (it == by_key_.end() || !it->second->serves(version)) return nullptr;
    return it->second;
}

// Scans the entries because the key holds the plural, not the kind name. The version plays no
// part.
KindPtr Registry::find_kind(std::string_view group, std::string_view kind) const {
    for (const auto& [key, k] : by_key_)
        if (k->group == group && k->kind == kind) return k;
    return nullptr;
}

KindPtr Registry::find_key(std::string_view key) const {
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : it->second;
}

std::expected<KindPtr, std::string> Registry::add_crd(const json& crd) {
    auto kind = kind_from_crd(crd);
    if (!kind) return std::unexpected(kind.error());
    auto existing = find_kind(kind->group, kind->kind);
    // A kind name may have one plural per group. The same plural is an update and replaces the
    // entry below; another one is refused before the registry has changed.
    if (existing && existing->plural != kind->plural)
        return std::unexpected("kind " + kind->kind + " is already served as " + existing->resource_text());
    auto key = kind->key();
    auto ptr = std::make_shared<const Kind>(std::move(*kind));
    by_key_[key] = ptr;
    return ptr;
}

// Built-in kinds not marked custom stay in place, and an unknown name does nothing. Holders of the
// erased Kind's pointer can go on using it.
void Registry::remove_crd(std::string_view group, std::string_view plural) {
    auto it = by_key_.find(lookup_key(group, plural));
    if (it != by_key_.end() && it->second->custom) by_key_.erase(it);
}

std::vector<KindPtr> Registry::all() const {
    std::vector<KindPtr> out;
    for (const auto& [key, k] : by_key_) out.push_back(k);
    return out;
}

}  // namespace kube_local
