#include "kube_local/workload_rules.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kube_local/meta_rules.hpp"

namespace kube_local {

using nlohmann::json;

namespace {

constexpr std::string_view ENV_NAME_FORMAT =
    "a valid environment variable name must consist of alphabetic characters, digits, '_', '-', or '.', and must "
    "not start with a digit (e.g. 'my.env-name',  or 'MY_ENV.NAME',  or 'MyEnvName1', regex used for validation "
    "is '[-._a-zA-Z][-._a-zA-Z0-9]*')";

// The causes of a 422, and the first wrong JSON type met on the way (a 400, which wins).
struct Findings {
    json causes = json::array();
    std::optional<std::string> type_error;

    void add(const char* reason, const std::string& field, std::string message) {
        causes.push_back({{"reason", reason}, {"message", std::move(message)}, {"field", field}});
    }
    void required(const std::string& field) { add("FieldValueRequired", field, "Required value"); }
    void invalid(const std::string& field, const json& value, const std::string& why) {
        add("FieldValueInvalid", field, "Invalid value: " + value.dump() + ": " + why);
    }
    void duplicate(const std::string& field, const json& value) {
        add("FieldValueDuplicate", field, "Duplicate value: " + value.dump());
    }
    void not_found(const std::string& field, const json& value) {
        add("FieldValueNotFound", field, "Not found: " + value.dump());
    }
    void unsupported(const std::string& field, const json& value, const std::string& supported) {
        add("FieldValueNotSupported", field, "Unsupported value: " + value.dump() + ": supported values: " + supported);
    }

    // The member `key` of `parent` when it has `type`; null when absent (or null); a type
    // error when it is something else.
    const json* member(const json& parent, const char* key, json::value_t type, const std::string& field) {
        if (!parent.is_object()) return nullptr;
        const auto it = parent.find(key);
        if (it == parent.end() || it->is_null()) return nullptr;
        const bool fits = it->type() == type || (type == json::value_t::number_integer && it->is_number_unsigned());
        if (!fits) {
            if (!type_error) type_error = field + " has the wrong type";
            return nullptr;
        }
        return &*it;
    }
    std::string text(const json& parent, const char* key, const std::string& field) {
        const json* v = member(parent, key, json::value_t::string, field);
        return v ? v->get<std::string>() : std::string();
    }
    const json* list(const json& parent, const char* key, const std::string& field) {
        return member(parent, key, json::value_t::array, field);
    }
    const json* object(const json& parent, const char* key, const std::string& field) {
        return member(parent, key, json::value_t::object, field);
    }

    std::optional<ApiError> result(std::string_view group, std::string_view kind, std::string_view name) const {
        if (type_error) return bad_request(*type_error);
        if (causes.empty()) return std::nullopt;
        return kube_local::invalid(group, kind, name, causes);
    }
};

// A port name (IANA_SVC_NAME): the reasons it is not one.
std::vector<std::string> port_name_problems(std::string_view name) {
    std::vector<std::string> out;
    if (name.size() > 15) out.push_back("must be no more than 15 characters");
    bool only = true;
    bool letter = false;
    for (char c : name) {
        if (c >= 'a' && c <= 'z') letter = true;
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) only = false;
    }
    if (!only) out.push_back("must contain only alpha-numeric characters (a-z, 0-9), and hyphens (-)");
    if (!letter) out.push_back("must contain at least one letter (a-z)");
    if (name.find("--") != std::string_view::npos) out.push_back("must not contain consecutive hyphens");
    if (!name.empty() && (name.front() == '-' || name.back() == '-')) out.push_back("must not begin or end with a hyphen");
    return out;
}

bool env_name(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

void port_number(Findings& f, const json& parent, const char* key, const std::string& field, bool required) {
    const json* v = f.member(parent, key, json::value_t::number_integer, field);
    if (!v) {
        if (required && !f.type_error) f.required(field);
        return;
    }
    const auto n = v->get<std::int64_t>();
    if (n < 1 || n > 65535) f.invalid(field, *v, "must be between 1 and 65535, inclusive");
}

void protocol(Findings& f, const json& parent, const std::string& field) {
    const std::string p = f.text(parent, "protocol", field);
    if (!p.empty() && p != "TCP" && p != "UDP" && p != "SCTP") f.unsupported(field, p, R"("SCTP", "TCP", "UDP")");
}

void dns_label(Findings& f, const std::string& field, const std::string& value) {
    if (value.empty())
        f.required(field);
    else if (auto p = dns_label_problem(value))
        f.invalid(field, value, *p);
}

// A secretKeyRef or configMapKeyRef: both the object and the key named.
void key_ref(Findings& f, const json& ref, const std::string& path) {
    if (f.text(ref, "name", path + ".name").empty()) f.required(path + ".name");
    const std::string key = f.text(ref, "key", path + ".key");
    if (key.empty()) f.required(path + ".key");
}

// Containers of a pod spec at `path` (containers or initContainers); names and port names are
// collected across both lists, as they share one pod.
void containers(Findings& f, const json& spec, const char* member, const std::string& path,
                const std::set<std::string>& volumes, std::set<std::string>& names, std::set<std::string>& port_names) {
    const json* list = f.list(spec, member, path);
    if (!list) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& c = (*list)[i];
        const std::string at = path + "[" + std::to_string(i) + "]";
        if (!c.is_object()) {
            if (!f.type_error) f.type_error = at + " has the wrong type";
            continue;
        }
        const std::string name = f.text(c, "name", at + ".name");
        dns_label(f, at + ".name", name);
        if (!name.empty() && !names.insert(name).second) f.duplicate(at + ".name", name);
        if (f.text(c, "image", at + ".image").empty()) f.required(at + ".image");

        if (const json* ports = f.list(c, "ports", at + ".ports")) {
            for (std::size_t j = 0; j < ports->size(); ++j) {
                const json& p = (*ports)[j];
                const std::string pat = at + ".ports[" + std::to_string(j) + "]";
                port_number(f, p, "containerPort", pat + ".containerPort", true);
                port_number(f, p, "hostPort", pat + ".hostPort", false);
                protocol(f, p, pat + ".protocol");
                const std::string pname = f.text(p, "name", pat + ".name");
                if (pname.empty()) continue;
                for (const auto& why : port_name_problems(pname)) f.invalid(pat + ".name", pname, why);
                if (!port_names.insert(pname).second) f.duplicate(pat + ".name", pname);
            }
        }
        if (const json* env = f.list(c, "env", at + ".env")) {
            for (std::size_t k = 0; k < env->size(); ++k) {
                const json& e = (*env)[k];
                const std::string eat = at + ".env[" + std::to_string(k) + "]";
                const std::string ename = f.text(e, "name", eat + ".name");
                if (ename.empty())
                    f.required(eat + ".name");
                else if (!env_name(ename))
                    f.invalid(eat + ".name", ename, std::string(ENV_NAME_FORMAT));
                if (const json* from = f.object(e, "valueFrom", eat + ".valueFrom")) {
                    for (const char* ref : {"secretKeyRef", "configMapKeyRef"})
                        if (const json* r = f.object(*from, ref, eat + ".valueFrom." + ref))
                            key_ref(f, *r, eat + ".valueFrom." + ref);
                }
            }
        }
        if (const json* mounts = f.list(c, "volumeMounts", at + ".volumeMounts")) {
            std::set<std::string> paths;
            for (std::size_t m = 0; m < mounts->size(); ++m) {
                const json& vm = (*mounts)[m];
                const std::string mat = at + ".volumeMounts[" + std::to_string(m) + "]";
                const std::string vname = f.text(vm, "name", mat + ".name");
                if (vname.empty())
                    f.required(mat + ".name");
                else if (!volumes.contains(vname))
                    f.not_found(mat + ".name", vname);
                const std::string mount_path = f.text(vm, "mountPath", mat + ".mountPath");
                if (mount_path.empty())
                    f.required(mat + ".mountPath");
                else if (!paths.insert(mount_path).second)
                    f.invalid(mat + ".mountPath", mount_path, "must be unique");
            }
        }
    }
}

void pod_spec(Findings& f, const json& spec, const std::string& path) {
    std::set<std::string> volumes;
    if (const json* list = f.list(spec, "volumes", path + ".volumes")) {
        for (std::size_t v = 0; v < list->size(); ++v) {
            const std::string at = path + ".volumes[" + std::to_string(v) + "]";
            const std::string name = f.text((*list)[v], "name", at + ".name");
            dns_label(f, at + ".name", name);
            if (!name.empty() && !volumes.insert(name).second) f.duplicate(at + ".name", name);
        }
    }
    const json* list = f.list(spec, "containers", path + ".containers");
    if (!f.type_error && (!list || list->empty())) f.required(path + ".containers");
    std::set<std::string> names, port_names;
    containers(f, spec, "initContainers", path + ".initContainers", volumes, names, port_names);
    containers(f, spec, "containers", path + ".containers", volumes, names, port_names);
}

// Whether `labels` satisfy a LabelSelector's matchLabels and matchExpressions.
bool selected(const json& selector, const json& labels) {
    auto value_of = [&](const std::string& key) -> const json* {
        if (!labels.is_object()) return nullptr;
        auto it = labels.find(key);
        return it == labels.end() ? nullptr : &*it;
    };
    if (const auto it = selector.find("matchLabels"); it != selector.end() && it->is_object())
        for (const auto& [k, v] : it->items()) {
            const json* have = value_of(k);
            if (!have || *have != v) return false;
        }
    if (const auto it = selector.find("matchExpressions"); it != selector.end() && it->is_array())
        for (const auto& e : *it) {
            const std::string key = e.value("key", std::string());
            const std::string op = e.value("operator", std::string());
            const json values = e.value("values", json::array());
            const json* have = value_of(key);
            const bool listed = have && std::find(values.begin(), values.end(), *have) != values.end();
            if ((op == "In" && !listed) || (op == "NotIn" && listed) || (op == "Exists" && !have) ||
                (op == "DoesNotExist" && have))
                return false;
        }
    return true;
}

}  // namespace

std::optional<ApiError> check_deployment(std::string_view name, const json& object) {
    Findings f;
    const json* spec = f.object(object, "spec", "spec");
    if (!spec) {
        if (!f.type_error) f.required("spec.template.spec.containers");
        return f.result("apps", "Deployment", name);
    }
    if (const json* replicas = f.member(*spec, "replicas", json::value_t::number_integer, "spec.replicas"))
        if (replicas->get<std::int64_t>() < 0)
            f.invalid("spec.replicas", *replicas, "must be greater than or equal to 0");
    const json* selector = f.object(*spec, "selector", "spec.selector");
    const json* tmpl = f.object(*spec, "template", "spec.template");
    const json* tmeta = tmpl ? f.object(*tmpl, "metadata", "spec.template.metadata") : nullptr;
    const json* labels = tmeta ? f.object(*tmeta, "labels", "spec.template.metadata.labels") : nullptr;
    if (!selector) {
        if (!f.type_error) f.required("spec.selector");
    } else {
        const bool none = selector->value("matchLabels", json::object()).empty() &&
                          selector->value("matchExpressions", json::array()).empty();
        if (none)
            f.invalid("spec.selector", *selector, "empty selector is invalid for deployment");
        else if (!selected(*selector, labels ? *labels : json(nullptr)))
            f.invalid("spec.template.metadata.labels", labels ? *labels : json::object(),
                      "`selector` does not match template `labels`");
    }
    if (const json* strategy = f.object(*spec, "strategy", "spec.strategy")) {
        const std::string type = f.text(*strategy, "type", "spec.strategy.type");
        if (!type.empty() && type != "Recreate" && type != "RollingUpdate")
            f.unsupported("spec.strategy.type", type, R"("Recreate", "RollingUpdate")");
        if (type == "Recreate" && strategy->contains("rollingUpdate") && !(*strategy)["rollingUpdate"].is_null())
            f.add("FieldValueForbidden", "spec.strategy.rollingUpdate",
                  "Forbidden: may not be specified when strategy `type` is 'Recreate'");
    }
    if (const json* pod = tmpl ? f.object(*tmpl, "spec", "spec.template.spec") : nullptr)
        pod_spec(f, *pod, "spec.template.spec");
    else if (!f.type_error)
        f.required("spec.template.spec.containers");
    return f.result("apps", "Deployment", name);
}

std::optional<ApiError> check_service(std::string_view name, const json& object) {
    Findings f;
    const json* spec = f.object(object, "spec", "spec");
    const std::string type = spec ? f.text(*spec, "type", "spec.type") : std::string();
    if (!type.empty() && type != "ClusterIP" && type != "NodePort" && type != "LoadBalancer" && type != "ExternalName")
        f.unsupported("spec.type", type, R"("ClusterIP", "ExternalName", "LoadBalancer", "NodePort")");
    const json* ports = spec ? f.list(*spec, "ports", "spec.ports") : nullptr;
    if (type != "ExternalName" && !f.type_error && (!ports || ports->empty())) f.required("spec.ports");
    if (ports) {
        std::set<std::string> names;
        for (std::size_t i = 0; i < ports->size(); ++i) {
            const json& p = (*ports)[i];
            const std::string at = "spec.ports[" + std::to_string(i) + "]";
            const std::string pname = f.text(p, "name", at + ".name");
            if (pname.empty()) {
                if (ports->size() > 1) f.required(at + ".name");
            } else {
                if (auto why = dns_label_problem(pname)) f.invalid(at + ".name", pname, *why);
                if (!names.insert(pname).second) f.duplicate(at + ".name", pname);
            }
            port_number(f, p, "port", at + ".port", true);
            protocol(f, p, at + ".protocol");
            if (p.is_object() && p.contains("targetPort")) {
                const json& target = p["targetPort"];
                if (target.is_string()) {
                    for (const auto& why : port_name_problems(target.get<std::string>()))
                        f.invalid(at + ".targetPort", target, why);
                } else if (target.is_number_integer()) {
                    port_number(f, p, "targetPort", at + ".targetPort", false);
                } else if (!target.is_null() && !f.type_error) {
                    f.type_error = at + ".targetPort has the wrong type";
                }
            }
        }
    }
    if (const json* selector = spec ? f.object(*spec, "selector", "spec.selector") : nullptr)
        for (const auto& [key, value] : selector->items()) {
            if (!value.is_string()) {
                if (!f.type_error) f.type_error = "spec.selector[" + key + "] must be a string";
                continue;
            }
            for (const auto& why : qualified_name_problems(key)) f.invalid("spec.selector", key, why);
            if (auto why = label_value_problem(value.get<std::string>())) f.invalid("spec.selector", value, *why);
        }
    return f.result("", "Service", name);
}

}  // namespace kube_local
