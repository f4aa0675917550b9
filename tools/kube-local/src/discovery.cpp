#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "kube_local/discovery.hpp"
#include "kube_local/protobuf.hpp"

namespace kube_local {

using nlohmann::json;

json version_document() {
    return {{"major", "1"},
            {"minor", "32"},
            {"gitVersion", "v1.32.0-kube-local"},
            {"gitCommit", "0000000000000000000000000000000000000000"},
            {"gitTreeState", "clean"},
            {"buildDate", "2026-01-01T00:00:00Z"},
            {"goVersion", "go1.23"},
            {"compiler", "gc"},
            {"platform", "linux/amd64"}};
}

json core_versions_document(std::string_view address) {
    return {{"kind", "APIVersions"},
            {"versions", {"v1"}},
            {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", address}}}}};
}

json group_list_document(const Registry& registry) {
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& k : registry.all()) {
        if (k->group.empty()) continue;
        auto& versions = groups[k->group];
        for (const auto& v : k->versions)
            if (std::find(versions.begin(), versions.end(), v) == versions.end()) versions.push_back(v);
    }
    json list = json::array();
    for (const auto& [group, versions] : groups) {
        json vs = json::array();
        for (const auto& v : versions) vs.push_back({{"groupVersion", group + "/" + v}, {"version", v}});
        list.push_back({{"name", group}, {"versions", vs}, {"preferredVersion", vs.front()}});
    }
    return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}};
}

json resource_list_document(const Registry& registry, std::string_view group, std::string_view version) {
    json resources = json::array();
    bool any = false;
    for (const auto& k : registry.all()) {
        if (k->group != group || !k->serves(version)) continue;
        any = true;
        json verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
        json r = {{"name", k->plural},     {"singularName", k->singular}, {"namespaced", k->namespaced},
                  {"kind", k->kind},       {"verbs", verbs}};
        if (!k->short_names.empty()) r["shortNames"] = k->short_names;
        if (!k->categories.empty()) r["categories"] = k->categories;
        resources.push_back(std::move(r));
        if (k->has_status)
            resources.push_back({{"name", k->plural + "/status"},
                                 {"singularName", ""},
                                 {"namespaced", k->namespaced},
                                 {"kind", k->kind},
                                 {"verbs", {"get", "patch", "update"}}});
    }
    if (!any) return nullptr;
    std::string gv = group.empty() ? std::string(version) : std::string(group) + "/" + std::string(version);
    return {{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv}, {"resources", resources}};
}

namespace {

std::string reversed_group(const std::string& group) {
    if (group.empty()) return "io.k8s.api.core";
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
        auto dot = group.find('.', pos);
        parts.push_back(group.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    std::reverse(parts.begin(), parts.end());
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
    return out;
}

std::string schema_name(const Kind& k, std::string_view version) {
    return reversed_group(k.group) + "." + std::string(version) + "." + k.kind;
}

json gvk(const Kind& k, std::string_view version) {
    return {{"group", k.group}, {"version", std::string(version)}, {"kind", k.kind}};
}

json object_schema(const Kind& k, std::string_view version) {
    json s;
    if (!k.schema.is_null()) {
        s = k.schema;
    } else {
        s = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
    }
    s["type"] = "object";
    s["properties"]["apiVersion"] = {{"type", "string"}};
    s["properties"]["kind"] = {{"type", "string"}};
    s["properties"]["metadata"] = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
    s["x-kubernetes-group-version-kind"] = json::array({gvk(k, version)});
    return s;
}

json query_parameters() {
    json params = json::array();
    for (const char* name : {"dryRun", "fieldManager", "fieldValidation", "force", "pretty"})
        params.push_back({{"name", name}, {"in", "query"}, {"schema", {{"type", name == std::string("force") ? "boolean" : "string"}}}});
    return params;
}

json operation(const Kind& k, std::string_view version, const std::string& action, const std::string& ref) {
    json op = {{"operationId", action + k.kind},
               {"x-kubernetes-action", action},
               {"x-kubernetes-group-version-kind", gvk(k, version)},
               {"parameters", query_parameters()},
               {"responses", {{"200", {{"description", "OK"},
                                       {"content", {{"application/json", {{"schema", {{"$ref", ref}}}}}}}}}}}};
    if (action == "patch" || action == "put" || action == "post")
        op["requestBody"] = {{"content", {{"application/json", {{"schema", {{"$ref", ref}}}}}}}};
    return op;
}

}  // namespace

json openapi_v3_root(const Registry& registry) {
    json paths = json::object();
    std::set<std::string> seen;
    for (const auto& k : registry.all())
        for (const auto& v : k->versions) {
            std::string key = k->group.empty() ? "api/" + v : "apis/" + k->group + "/" + v;
            if (!seen.insert(key).second) continue;
            paths[key] = {{"serverRelativeURL", "/openapi/v3/" + key + "?hash=0"}};
        }
    return {{"paths", paths}};
}

json openapi_v3_group(const Registry& registry, std::string_view group, std::string_view version) {
    json paths = json::object();
    json schemas = json::object();
    bool any = false;
    for (const auto& k : registry.all()) {
        if (k->group != group || !k->serves(version)) continue;
        any = true;
        std::string name = schema_name(*k, version);
        std::string ref = "#/components/schemas/" + name;
        schemas[name] = object_schema(*k, version);
        std::string base = k->group.empty() ? "/api/" + std::string(version) : "/apis/" + k->group + "/" + std::string(version);
        std::string collection = k->namespaced ? base + "/namespaces/{namespace}/" + k->plural : base + "/" + k->plural;
        paths[collection] = {{"get", operation(*k, version, "list", ref)}, {"post", operation(*k, version, "post", ref)}};
        paths[collection + "/{name}"] = {{"get", operation(*k, version, "get", ref)},
                                         {"put", operation(*k, version, "put", ref)},
                                         {"patch", operation(*k, version, "patch", ref)},
                                         {"delete", operation(*k, version, "delete", ref)}};
        if (k->has_status)
            paths[collection + "/{name}/status"] = {{"get", operation(*k, version, "get", ref)},
                                                    {"put", operation(*k, version, "put", ref)},
                                                    {"patch", operation(*k, version, "patch", ref)}};
    }
    if (!any) return nullptr;
    return {{"openapi", "3.0.0"},
            {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
            {"paths", paths},
            {"components", {{"schemas", schemas}}}};
}

namespace {
constexpr std::string_view OPENAPI_TITLE = "Kubernetes";
constexpr std::string_view OPENAPI_VERSION = "v1.32.0";

}  // namespace

json openapi_v2(const Registry& registry) {
    json definitions = json::object();
    for (const auto& k : registry.all())
        for (const auto& v : k->versions) definitions[schema_name(*k, v)] = object_schema(*k, v);
    return {{"swagger", "2.0"},
            {"info", {{"title", OPENAPI_TITLE}, {"version", OPENAPI_VERSION}}},
            {"paths", json::object()},
            {"definitions", definitions}};
}

std::string openapi_v2_protobuf() {
    std::string info;
    append_protobuf_field(info, 1, OPENAPI_TITLE);
    append_protobuf_field(info, 2, OPENAPI_VERSION);
    std::string doc;
    append_protobuf_field(doc, 1, "2.0");  // swagger
    append_protobuf_field(doc, 2, info);
    append_protobuf_field(doc, 8, "");  // paths
    append_protobuf_field(doc, 9, "");  // definitions
    return doc;
}

}  // namespace kube_local
