#include "kube_local/kind_rules.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <string>
#include <vector>

#include "kube/core/base64.hpp"
#include "kube_local/meta_rules.hpp"
#include "field_path.hpp"

namespace kube_local {

using nlohmann::json;

namespace {

constexpr std::string_view ENV_NAME_FORMAT =
    "a valid environment variable name must consist of alphabetic characters, digits, '_', '-', or '.', and must "
    "not start with a digit (e.g. 'my.env-name',  or 'MY_ENV.NAME',  or 'MyEnvName1', regex used for validation "
    "is '[-._a-zA-Z][-._a-zA-Z0-9]*')";

bool contains(const std::vector<std::string_view>& seen, std::string_view s) {
    return std::find(seen.begin(), seen.end(), s) != seen.end();
}

// The causes of a 422, and the first wrong JSON type met on the way (a 400, which wins).
struct Findings {
    json causes;  // null until the first
    std::optional<std::string> type_error;

    void add(const char* reason, const FieldPath& field, std::string message) {
        causes.push_back(field_cause(reason, field.text(), std::move(message)));
    }
    void required(const FieldPath& field) { add("FieldValueRequired", field, "Required value"); }
    void invalid(const FieldPath& field, const json& value, std::string_view why) {
        add("FieldValueInvalid", field, "Invalid value: " + value_text(value) + ": " + std::string(why));
    }
    void duplicate(const FieldPath& field, std::string_view value) {
        add("FieldValueDuplicate", field, "Duplicate value: " + value_text(value));
    }
    void not_found(const FieldPath& field, std::string_view value) {
        add("FieldValueNotFound", field, "Not found: " + value_text(value));
    }
    void unsupported(const FieldPath& field, std::string_view value, std::string_view supported) {
        add("FieldValueNotSupported", field,
            "Unsupported value: " + value_text(value) + ": supported values: " + std::string(supported));
    }
    void wrong_type(const FieldPath& field) {
        if (!type_error) type_error = field.text() + " has the wrong type";
    }

    // The member `key` of `parent` (at `path`) when it has `type`; null when absent (or null);
    // a type error when it is something else.
    const json* member(const json& parent, std::string_view key, json::value_t type, const FieldPath& path) {
        if (!parent.is_object()) return nullptr;
        const auto it = parent.find(key);
        if (it == parent.end() || it->is_null()) return nullptr;
        const bool fits = it->type() == type || (type == json::value_t::number_integer && it->is_number_unsigned());
        if (!fits) {
            wrong_type(path / key);
            return nullptr;
        }
        return &*it;
    }
    std::string_view text(const json& parent, std::string_view key, const FieldPath& path) {
        const json* v = member(parent, key, json::value_t::string, path);
        return v ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
    }
    const json* list(const json& parent, std::string_view key, const FieldPath& path) {
        return member(parent, key, json::value_t::array, path);
    }
    const json* object(const json& parent, std::string_view key, const FieldPath& path) {
        return member(parent, key, json::value_t::object, path);
    }

    std::optional<ApiError> result(std::string_view group, std::string_view kind, std::string_view name) const {
        if (type_error) return bad_request(*type_error);
        if (causes.is_null()) return std::nullopt;
        return kube_local::invalid(group, kind, name, causes);
    }
};

// A resource quantity ("500m", "1Gi", "1e3", 2) as a number, or nothing when it is not one.
std::optional<double> quantity(const json& q) {
    if (q.is_number()) return q.get<double>();
    if (!q.is_string()) return std::nullopt;
    const std::string& s = q.get_ref<const std::string&>();
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t digits = i;
    bool dot = false;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (s[i] == '.' && !dot))) dot |= s[i++] == '.';
    if (i == digits || (i == digits + 1 && dot)) return std::nullopt;
    // from_chars, not strtod: the number's form never depends on the locale.
    double v = 0;
    std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + i, v);
    const std::string_view suffix = std::string_view(s).substr(i);
    static const std::pair<std::string_view, double> units[] = {
        {"", 1},       {"n", 1e-9},   {"u", 1e-6},   {"m", 1e-3},   {"k", 1e3},    {"M", 1e6},
        {"G", 1e9},    {"T", 1e12},   {"P", 1e15},   {"E", 1e18},   {"Ki", 0x1p10}, {"Mi", 0x1p20},
        {"Gi", 0x1p30}, {"Ti", 0x1p40}, {"Pi", 0x1p50}, {"Ei", 0x1p60}};
    for (const auto& [unit, scale] : units)
        if (suffix == unit) return v * scale;
    // A decimal exponent: "1e3", "1E-2".
    if (suffix.size() >= 2 && (suffix[0] == 'e' || suffix[0] == 'E')) {
        std::size_t j = 1;
        if (suffix[j] == '+' || suffix[j] == '-') ++j;
        if (j == suffix.size()) return std::nullopt;
        for (std::size_t k = j; k < suffix.size(); ++k)
            if (suffix[k] < '0' || suffix[k] > '9') return std::nullopt;
        int exponent = 0;
        const auto [end, ec] = std::from_chars(suffix.data() + (suffix[1] == '+' ? 2 : 1), suffix.data() + suffix.size(), exponent);
        if (ec != std::errc{}) return std::nullopt;
        return v * std::pow(10.0, exponent);
    }
    return std::nullopt;
}

constexpr std::string_view QUANTITY_FORMAT =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";

// A ResourceRequirements (`resources` of a container, `resources` of a claim): quantities that
// parse and are not negative, and no request above its limit.
void resources(Findings& f, const json& parent, const FieldPath& path) {
    const json* r = f.object(parent, "resources", path);
    if (!r) return;
    const FieldPath at = path / "resources";
    const json* limits = f.object(*r, "limits", at);
    const json* requests = f.object(*r, "requests", at);
    for (const auto& [part, list] : {std::pair{"limits", limits}, std::pair{"requests", requests}}) {
        if (!list) continue;
        const FieldPath part_at = at / part;
        for (const auto& [name, value] : list->get_ref<const json::object_t&>()) {
            const FieldPath entry_at = part_at[name];
            const auto v = quantity(value);
            if (!v) {
                if (!f.type_error) f.type_error = entry_at.text() + ": " + std::string(QUANTITY_FORMAT);
                continue;
            }
            if (*v < 0) {
                f.invalid(entry_at, value, "must be greater than or equal to 0");
                continue;
            }
            if (list != requests || !limits) continue;
            const auto limit = limits->find(name);
            if (limit == limits->end()) continue;
            // Quantities are compared as doubles: "0.1" and "100m" must come out equal, whatever
            // the rounding of each.
            if (const auto l = quantity(*limit); l && *v > *l + std::abs(*l) * 1e-12) {
                const auto shown = [](const json& q) { return q.is_string() ? q.get<std::string>() : value_text(q); };
                f.invalid(part_at, json(shown(value)),
                          "must be less than or equal to " + name + " limit of " + shown(*limit));
            }
        }
    }
}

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

void port_number(Findings& f, const json& parent, std::string_view key, const FieldPath& path, bool required) {
    const json* v = f.member(parent, key, json::value_t::number_integer, path);
    if (!v) {
        if (required && !f.type_error) f.required(path / key);
        return;
    }
    const auto n = v->get<std::int64_t>();
    if (n < 1 || n > 65535) f.invalid(path / key, *v, "must be between 1 and 65535, inclusive");
}

void protocol(Findings& f, const json& parent, const FieldPath& path) {
    const std::string_view p = f.text(parent, "protocol", path);
    if (!p.empty() && p != "TCP" && p != "UDP" && p != "SCTP")
        f.unsupported(path / "protocol", p, R"("SCTP", "TCP", "UDP")");
}

void dns_label(Findings& f, const FieldPath& field, std::string_view value) {
    if (value.empty())
        f.required(field);
    else if (auto p = dns_label_problem(value))
        f.invalid(field, json(value), *p);
}

// A secretKeyRef or configMapKeyRef: both the object and the key named.
void key_ref(Findings& f, const json& ref, const FieldPath& path) {
    if (f.text(ref, "name", path).empty()) f.required(path / "name");
    if (f.text(ref, "key", path).empty()) f.required(path / "key");
}

// Containers of a pod spec (`member` is containers or initContainers); names and port names are
// collected across both lists, as they share one pod.
void containers(Findings& f, const json& spec, std::string_view member, const FieldPath& pod,
                const std::vector<std::string_view>& volumes, std::vector<std::string_view>& names,
                std::vector<std::string_view>& port_names) {
    const json* list = f.list(spec, member, pod);
    if (!list) return;
    const FieldPath in = pod / member;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& c = (*list)[i];
        const FieldPath at = in[i];
        if (!c.is_object()) {
            f.wrong_type(at);
            continue;
        }
        const std::string_view name = f.text(c, "name", at);
        dns_label(f, at / "name", name);
        if (!name.empty()) {
            if (contains(names, name)) f.duplicate(at / "name", name);
            names.push_back(name);
        }
        if (f.text(c, "image", at).empty()) f.required(at / "image");
        resources(f, c, at);

        if (const json* ports = f.list(c, "ports", at)) {
            const FieldPath ports_at = at / "ports";
            for (std::size_t j = 0; j < ports->size(); ++j) {
                const json& p = (*ports)[j];
                const FieldPath pat = ports_at[j];
                port_number(f, p, "containerPort", pat, true);
                port_number(f, p, "hostPort", pat, false);
                protocol(f, p, pat);
                const std::string_view pname = f.text(p, "name", pat);
                if (pname.empty()) continue;
                for (const auto& why : port_name_problems(pname)) f.invalid(pat / "name", json(pname), why);
                if (contains(port_names, pname)) f.duplicate(pat / "name", pname);
                port_names.push_back(pname);
            }
        }
        if (const json* env = f.list(c, "env", at)) {
            const FieldPath env_at = at / "env";
            for (std::size_t k = 0; k < env->size(); ++k) {
                const json& e = (*env)[k];
                const FieldPath eat = env_at[k];
                const std::string_view ename = f.text(e, "name", eat);
                if (ename.empty())
                    f.required(eat / "name");
                else if (!env_name(ename))
                    f.invalid(eat / "name", json(ename), ENV_NAME_FORMAT);
                if (const json* from = f.object(e, "valueFrom", eat)) {
                    const FieldPath from_at = eat / "valueFrom";
                    for (std::string_view ref : {"secretKeyRef", "configMapKeyRef"})
                        if (const json* r = f.object(*from, ref, from_at)) key_ref(f, *r, from_at / ref);
                }
            }
        }
        if (const json* mounts = f.list(c, "volumeMounts", at)) {
            const FieldPath mounts_at = at / "volumeMounts";
            std::vector<std::string_view> paths;
            for (std::size_t m = 0; m < mounts->size(); ++m) {
                const json& vm = (*mounts)[m];
                const FieldPath mat = mounts_at[m];
                const std::string_view vname = f.text(vm, "name", mat);
                if (vname.empty())
                    f.required(mat / "name");
                else if (!contains(volumes, vname))
                    f.not_found(mat / "name", vname);
                const std::string_view mount_path = f.text(vm, "mountPath", mat);
                if (mount_path.empty()) {
                    f.required(mat / "mountPath");
                } else {
                    if (contains(paths, mount_path)) f.invalid(mat / "mountPath", json(mount_path), "must be unique");
                    paths.push_back(mount_path);
                }
            }
        }
    }
}

void pod_spec(Findings& f, const json& spec, const FieldPath& pod) {
    std::vector<std::string_view> volumes;
    if (const json* list = f.list(spec, "volumes", pod)) {
        const FieldPath in = pod / "volumes";
        for (std::size_t v = 0; v < list->size(); ++v) {
            const FieldPath at = in[v];
            const std::string_view name = f.text((*list)[v], "name", at);
            dns_label(f, at / "name", name);
            if (name.empty()) continue;
            if (contains(volumes, name)) f.duplicate(at / "name", name);
            volumes.push_back(name);
        }
    }
    const json* list = f.list(spec, "containers", pod);
    if (!f.type_error && (!list || list->empty())) f.required(pod / "containers");
    std::vector<std::string_view> names, port_names;
    containers(f, spec, "initContainers", pod, volumes, names, port_names);
    containers(f, spec, "containers", pod, volumes, names, port_names);
}

// Whether `labels` satisfy a LabelSelector's matchLabels and matchExpressions.
bool selected(const json& selector, const json& labels) {
    auto value_of = [&](const std::string& key) -> const json* {
        if (!labels.is_object()) return nullptr;
        auto it = labels.find(key);
        return it == labels.end() ? nullptr : &*it;
    };
    if (const auto it = selector.find("matchLabels"); it != selector.end() && it->is_object())
        for (const auto& [k, v] : it->get_ref<const json::object_t&>()) {
            const json* have = value_of(k);
            if (!have || *have != v) return false;
        }
    if (const auto it = selector.find("matchExpressions"); it != selector.end() && it->is_array())
        for (const auto& e : *it) {
            if (!e.is_object()) return false;
            const auto k = e.find("key");
            const auto o = e.find("operator");
            const std::string key = k != e.end() && k->is_string() ? k->get<std::string>() : std::string();
            const std::string op = o != e.end() && o->is_string() ? o->get<std::string>() : std::string();
            const json* have = value_of(key);
            const auto values = e.find("values");
            const bool listed = have && values != e.end() && values->is_array() &&
                                std::find(values->begin(), values->end(), *have) != values->end();
            if ((op == "In" && !listed) || (op == "NotIn" && listed) || (op == "Exists" && !have) ||
                (op == "DoesNotExist" && have))
                return false;
        }
    return true;
}

std::optional<ApiError> check_deployment(std::string_view name, const json& object) {
    Findings f;
    const FieldPath root;
    const FieldPath spec_at = root / "spec";
    const json* spec = f.object(object, "spec", root);
    const FieldPath tmpl_at = spec_at / "template";
    const FieldPath pod_at = tmpl_at / "spec";
    const FieldPath containers_at = pod_at / "containers";
    if (!spec) {
        if (!f.type_error) f.required(containers_at);
        return f.result("apps", "Deployment", name);
    }
    if (const json* replicas = f.member(*spec, "replicas", json::value_t::number_integer, spec_at))
        if (replicas->get<std::int64_t>() < 0)
            f.invalid(spec_at / "replicas", *replicas, "must be greater than or equal to 0");
    const json* selector = f.object(*spec, "selector", spec_at);
    const json* tmpl = f.object(*spec, "template", spec_at);
    const FieldPath meta_at = tmpl_at / "metadata";
    const FieldPath labels_at = meta_at / "labels";
    const FieldPath selector_at = spec_at / "selector";
    const FieldPath expressions_at = selector_at / "matchExpressions";
    const json* tmeta = tmpl ? f.object(*tmpl, "metadata", tmpl_at) : nullptr;
    const json* labels = tmeta ? f.object(*tmeta, "labels", meta_at) : nullptr;
    if (selector)
        if (const json* expressions = f.list(*selector, "matchExpressions", selector_at))
            for (std::size_t i = 0; i < expressions->size(); ++i) {
                const json& e = (*expressions)[i];
                const FieldPath at = expressions_at[i];
                if (!e.is_object()) {
                    f.wrong_type(at);
                    continue;
                }
                f.text(e, "key", at);
                f.text(e, "operator", at);
                f.list(e, "values", at);
            }
    if (!selector) {
        if (!f.type_error) f.required(selector_at);
    } else if (!f.type_error) {
        const auto ml = selector->find("matchLabels");
        const auto me = selector->find("matchExpressions");
        const bool none = (ml == selector->end() || ml->empty()) && (me == selector->end() || me->empty());
        if (none)
            f.invalid(selector_at, *selector, "empty selector is invalid for deployment");
        else if (!selected(*selector, labels ? *labels : json(nullptr)))
            f.invalid(labels_at, labels ? *labels : json::object(),
                      "`selector` does not match template `labels`");
    }
    if (const json* strategy = f.object(*spec, "strategy", spec_at)) {
        const FieldPath strategy_at = spec_at / "strategy";
        const std::string_view type = f.text(*strategy, "type", strategy_at);
        if (!type.empty() && type != "Recreate" && type != "RollingUpdate")
            f.unsupported(strategy_at / "type", type, R"("Recreate", "RollingUpdate")");
        if (type == "Recreate" && strategy->contains("rollingUpdate") && !(*strategy)["rollingUpdate"].is_null())
            f.add("FieldValueForbidden", strategy_at / "rollingUpdate",
                  "Forbidden: may not be specified when strategy `type` is 'Recreate'");
    }
    if (const json* pod = tmpl ? f.object(*tmpl, "spec", tmpl_at) : nullptr)
        pod_spec(f, *pod, pod_at);
    else if (!f.type_error)
        f.required(containers_at);
    return f.result("apps", "Deployment", name);
}

std::optional<ApiError> check_claim(std::string_view name, const json& object) {
    Findings f;
    const FieldPath root;
    const FieldPath spec_at = root / "spec";
    const json* spec = f.object(object, "spec", root);
    const json* modes = spec ? f.list(*spec, "accessModes", spec_at) : nullptr;
    if (!f.type_error && (!modes || modes->empty()))
        f.add("FieldValueRequired", spec_at / "accessModes", "Required value: at least 1 access mode is required");
    if (modes)
        for (const auto& m : *modes)
            if (!m.is_string() || (m != "ReadWriteOnce" && m != "ReadOnlyMany" && m != "ReadWriteMany" &&
                                   m != "ReadWriteOncePod"))
                f.unsupported(spec_at / "accessModes", m.is_string() ? m.get_ref<const std::string&>() : value_text(m),
                              R"("ReadOnlyMany", "ReadWriteMany", "ReadWriteOnce", "ReadWriteOncePod")");
    if (spec) resources(f, *spec, spec_at);
    const json* requests = nullptr;
    const FieldPath resources_at = spec_at / "resources";
    const FieldPath storage_at = resources_at["storage"];
    if (const json* r = spec ? f.object(*spec, "resources", spec_at) : nullptr)
        requests = f.object(*r, "requests", resources_at);
    const auto storage = requests ? requests->find("storage") : json::const_iterator();
    if (!f.type_error) {
        if (!requests || storage == requests->end())
            f.required(storage_at);
        else if (const auto v = quantity(*storage); v && *v <= 0)
            f.invalid(storage_at, *storage, "must be greater than zero");
    }
    return f.result("", "PersistentVolumeClaim", name);
}

std::optional<ApiError> check_service(std::string_view name, const json& object) {
    Findings f;
    const FieldPath root;
    const FieldPath spec_at = root / "spec";
    const json* spec = f.object(object, "spec", root);
    const std::string_view type = spec ? f.text(*spec, "type", spec_at) : std::string_view();
    if (!type.empty() && type != "ClusterIP" && type != "NodePort" && type != "LoadBalancer" && type != "ExternalName")
        f.unsupported(spec_at / "type", type, R"("ClusterIP", "ExternalName", "LoadBalancer", "NodePort")");
    const json* ports = spec ? f.list(*spec, "ports", spec_at) : nullptr;
    if (type != "ExternalName" && !f.type_error && (!ports || ports->empty())) f.required(spec_at / "ports");
    if (ports) {
        const FieldPath ports_at = spec_at / "ports";
        std::vector<std::string_view> names;
        for (std::size_t i = 0; i < ports->size(); ++i) {
            const json& p = (*ports)[i];
            const FieldPath at = ports_at[i];
            const std::string_view pname = f.text(p, "name", at);
            if (pname.empty()) {
                if (ports->size() > 1) f.required(at / "name");
            } else {
                if (auto why = dns_label_problem(pname)) f.invalid(at / "name", json(pname), *why);
                if (contains(names, pname)) f.duplicate(at / "name", pname);
                names.push_back(pname);
            }
            port_number(f, p, "port", at, true);
            protocol(f, p, at);
            if (p.is_object() && p.contains("targetPort")) {
                const json& target = p["targetPort"];
                if (target.is_string()) {
                    for (const auto& why : port_name_problems(target.get_ref<const std::string&>()))
                        f.invalid(at / "targetPort", target, why);
                } else if (target.is_number_integer()) {
                    port_number(f, p, "targetPort", at, false);
                } else if (!target.is_null()) {
                    f.wrong_type(at / "targetPort");
                }
            }
        }
    }
    const FieldPath selector_at = spec_at / "selector";
    if (const json* selector = spec ? f.object(*spec, "selector", spec_at) : nullptr)
        for (const auto& [key, value] : selector->get_ref<const json::object_t&>()) {
            if (!value.is_string()) {
                f.wrong_type(selector_at / key);
                continue;
            }
            for (const auto& why : qualified_name_problems(key)) f.invalid(selector_at, key, why);
            if (auto why = label_value_problem(value.get_ref<const std::string&>()))
                f.invalid(selector_at, value, *why);
        }
    return f.result("", "Service", name);
}

// Why `key` cannot name an entry of a ConfigMap or a Secret (they become file names when
// mounted), or nothing when it can.
std::optional<std::string> config_key_problem(std::string_view key) {
    if (key.size() > 253) return "must be no more than 253 characters";
    const bool allowed = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
    if (!allowed)
        return "a valid config key must consist of alphanumeric characters, '-', '_' or '.' (e.g. 'key.name',  or "
               "'KEY_NAME',  or 'key-name', regex used for validation is '[-._a-zA-Z0-9]+')";
    if (key == ".") return "must not be '.'";
    if (key == "..") return "must not be '..'";
    if (key.starts_with("..")) return "must not start with '..'";
    return std::nullopt;
}

// A ConfigMap's values are text (binaryData base64), and its keys, like a Secret's, config keys.
std::optional<ApiError> check_entries(std::string_view kind, std::string_view name, const json& object) {
    const bool config_map = kind == "ConfigMap";
    for (const char* part : {"data", "binaryData"}) {
        const auto entries = object.find(part);
        if (entries == object.end() || entries->is_null()) continue;
        if (!entries->is_object()) {
            if (config_map) return bad_request("ConfigMap." + std::string(part) + " must be an object");
            continue;  // a Secret's data was read when stringData was folded in
        }
        for (const auto& [key, value] : entries->get_ref<const json::object_t&>()) {
            if (config_map) {
                if (!value.is_string())
                    return bad_request("ConfigMap." + std::string(part) + "[" + key + "] must be a string");
                if (part == std::string_view("binaryData") && !kube::base64_decode(value.get_ref<const std::string&>()))
                    return bad_request("ConfigMap.binaryData[" + key + "]: illegal base64 data");
            }
            if (auto problem = config_key_problem(key))
                return invalid("", kind, name,
                               json::array({field_cause("FieldValueInvalid", std::string(part) + "[" + key + "]",
                                                        "Invalid value: " + value_text(key) + ": " + *problem)}));
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ApiError> check_kind(std::string_view group, std::string_view kind, std::string_view name,
                                   const json& object) {
    if (group == "apps" && kind == "Deployment") return check_deployment(name, object);
    if (!group.empty()) return std::nullopt;
    if (kind == "Service") return check_service(name, object);
    if (kind == "PersistentVolumeClaim") return check_claim(name, object);
    if (kind == "ConfigMap" || kind == "Secret") return check_entries(kind, name, object);
    return std::nullopt;
}

}  // namespace kube_local
