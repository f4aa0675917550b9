#include "kube_local/schema_rules.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "field_path.hpp"
#include "kube_local/cel.hpp"
#include "rule_text.hpp"

namespace kube_local {

using nlohmann::json;

namespace {

std::string_view type_of(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        case json::value_t::number_float: return "number";
        case json::value_t::string: return "string";
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        default: return "unknown";
    }
}

}  // namespace

struct CompiledSchema {
    enum class Type : std::uint8_t { any, string, integer, number, boolean, object, array, int_or_string };
    enum class ListType : std::uint8_t { atomic, set, map };

    bool structural = false;  // the schema was an object; any other value has no keywords to follow
    Type type = Type::any;
    std::string type_name;  // as the schema spells it, for messages
    bool nullable = false;
    bool preserve_unknown = false;  // x-kubernetes-preserve-unknown-fields
    bool embedded = false;          // x-kubernetes-embedded-resource: apiVersion, kind, metadata kept
    bool any_additional = false;    // additionalProperties: true
    std::optional<json> enum_values;
    std::optional<std::size_t> max_length, min_length;
    std::string pattern;
    std::shared_ptr<const RE2> regex;  // compiled with the schema, once per CRD
    std::optional<json> minimum, maximum, multiple_of;
    bool exclusive_minimum = false, exclusive_maximum = false;
    std::optional<std::size_t> max_items, min_items;
    ListType list_type = ListType::atomic;
    std::vector<std::string> map_keys;
    std::unique_ptr<CompiledSchema> items;
    std::vector<std::pair<std::string, CompiledSchema>> properties;  // sorted by name, as objects are
    std::unique_ptr<CompiledSchema> additional;
    std::vector<std::string> required;
    std::optional<json> default_value;
    bool defaults_below = false;  // some property at any depth has a default
    struct Rule {
        CelProgram program;
        std::string text;
        std::string message;  // empty: "failed rule: <text>"
    };
    std::vector<Rule> rules;  // the x-kubernetes-validations this evaluator reads
    bool rules_below = false;  // some node at or below this one has rules

    explicit CompiledSchema(const json& schema);
};

namespace {

// A schema's keyword of the expected type, or the default: a CRD may carry anything, and a
// keyword of another type is not held against objects.
std::string text_of(const json& schema, const char* key) {
    const auto it = schema.find(key);
    return it != schema.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag_of(const json& schema, const char* key) {
    const auto it = schema.find(key);
    return it != schema.end() && it->is_boolean() && it->get<bool>();
}
const json& list_of(const json& schema, const char* key) {
    static const json empty = json::array();
    const auto it = schema.find(key);
    return it != schema.end() && it->is_array() ? *it : empty;
}

std::optional<std::size_t> count_of(const json& schema, const char* key) {
    const auto it = schema.find(key);
    if (it == schema.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
    return it->get<std::size_t>();
}

std::optional<json> number_of(const json& schema, const char* key) {
    const auto it = schema.find(key);
    if (it == schema.end() || !it->is_number()) return std::nullopt;
    return *it;
}

}  // namespace

CompiledSchema::CompiledSchema(const json& schema) {
    if (!schema.is_object()) return;
    structural = true;
    type_name = text_of(schema, "type");
    nullable = flag_of(schema, "nullable");
    preserve_unknown = flag_of(schema, "x-kubernetes-preserve-unknown-fields");
    embedded = flag_of(schema, "x-kubernetes-embedded-resource");
    if (const auto a = schema.find("additionalProperties"); a != schema.end() && a->is_boolean()) any_additional = a->get<bool>();
    if (flag_of(schema, "x-kubernetes-int-or-string")) {
        type = Type::int_or_string;
    } else {
        static const std::pair<std::string_view, Type> names[] = {
            {"string", Type::string}, {"integer", Type::integer}, {"number", Type::number},
            {"boolean", Type::boolean}, {"object", Type::object}, {"array", Type::array}};
        for (const auto& [n, t] : names)
            if (type_name == n) type = t;
    }
    if (const auto e = schema.find("enum"); e != schema.end() && e->is_array()) enum_values = *e;
    max_length = count_of(schema, "maxLength");
    min_length = count_of(schema, "minLength");
    if (const auto p = schema.find("pattern"); p != schema.end() && p->is_string()) {
        pattern = p->get<std::string>();
        regex = compile_pattern(pattern);
    }
    minimum = number_of(schema, "minimum");
    maximum = number_of(schema, "maximum");
    multiple_of = number_of(schema, "multipleOf");
    exclusive_minimum = flag_of(schema, "exclusiveMinimum");
    exclusive_maximum = flag_of(schema, "exclusiveMaximum");
    max_items = count_of(schema, "maxItems");
    min_items = count_of(schema, "minItems");
    const std::string list = text_of(schema, "x-kubernetes-list-type");
    list_type = list == "set" ? ListType::set : list == "map" ? ListType::map : ListType::atomic;
    for (const auto& k : list_of(schema, "x-kubernetes-list-map-keys"))
        if (k.is_string()) map_keys.push_back(k.get<std::string>());
    if (const auto i = schema.find("items"); i != schema.end() && i->is_object())
        items = std::make_unique<CompiledSchema>(*i);
    if (const auto props = schema.find("properties"); props != schema.end() && props->is_object())
        for (const auto& [name, sub] : props->items()) properties.emplace_back(name, CompiledSchema(sub));
    if (const auto a = schema.find("additionalProperties"); a != schema.end() && a->is_object())
        additional = std::make_unique<CompiledSchema>(*a);
    for (const auto& r : list_of(schema, "required"))
        if (r.is_string()) required.push_back(r.get<std::string>());
    if (const auto d = schema.find("default"); d != schema.end()) default_value = *d;
    for (const auto& r : list_of(schema, "x-kubernetes-validations")) {
        if (!r.is_object()) continue;
        const std::string text = text_of(r, "rule");
        // A rule that compares with the old object, or that this evaluator cannot read, is left
        // to a real server rather than guessed at.
        if (text.empty() || text.find("oldSelf") != std::string::npos) continue;
        if (auto program = CelProgram::compile(text))
            rules.push_back({std::move(*program), text, text_of(r, "message")});
    }
    for (const auto& [name, sub] : properties) defaults_below |= sub.default_value.has_value() || sub.defaults_below;
    if (items) defaults_below |= items->defaults_below;
    if (additional) defaults_below |= additional->defaults_below;
    rules_below = !rules.empty();
    for (const auto& [name, sub] : properties) rules_below |= sub.rules_below;
    if (items) rules_below |= items->rules_below;
    if (additional) rules_below |= additional->rules_below;
}

namespace {

using Type = CompiledSchema::Type;

bool has_type(const json& v, Type type) {
    switch (type) {
        case Type::any: return true;
        case Type::string: return v.is_string();
        case Type::integer: return v.is_number_integer();
        case Type::number: return v.is_number();
        case Type::boolean: return v.is_boolean();
        case Type::object: return v.is_object();
        case Type::array: return v.is_array();
        case Type::int_or_string: return v.is_string() || v.is_number_integer();
    }
    return true;
}

// Calls `visit(key, member, schema)` for each member of `v` that the schema describes, as a
// property or by additionalProperties. Both sides are sorted by name: one pass over both.
template <typename Visit>
void described_members(const json& v, const CompiledSchema& schema, Visit&& visit) {
    auto prop = schema.properties.begin();
    for (const auto& [key, member] : v.get_ref<const json::object_t&>()) {
        while (prop != schema.properties.end() && prop->first < key) ++prop;
        if (prop != schema.properties.end() && prop->first == key)
            visit(key, member, prop->second);
        else if (schema.additional)
            visit(key, member, *schema.additional);
    }
}

bool server_member(std::string_view key) { return key == "apiVersion" || key == "kind" || key == "metadata"; }

struct Walk {
    json causes;  // null until the first

    void add(const char* reason, const FieldPath& at, std::string message) {
        // The object itself has no path; a server names it "<nil>".
        std::string field = at.text();
        causes.push_back(field_cause(reason, field.empty() ? "<nil>" : field, std::move(message)));
    }
    // field.Invalid's text: `Invalid value: v: <path> in body <why>`.
    void in_body(const char* reason, const FieldPath& at, const json& shown, const std::string& why) {
        add(reason, at, "Invalid value: " + value_text(shown) + ": " + at.text() + " in body " + why);
    }

    void value(const json& v, const CompiledSchema& schema, const FieldPath& at) {
        if (v.is_null()) return;  // nulls are pruned, or allowed where nullable
        if (!has_type(v, schema.type)) {
            const std::string expected = schema.type == Type::int_or_string ? "integer,string" : schema.type_name;
            in_body("FieldValueTypeInvalid", at, type_of(v), "must be of type " + expected + ": " + value_text(type_of(v)));
            return;
        }
        if (schema.enum_values && std::find(schema.enum_values->begin(), schema.enum_values->end(), v) ==
                                      schema.enum_values->end()) {
            std::string supported;
            for (const auto& option : *schema.enum_values) supported += (supported.empty() ? "" : ", ") + value_text(option);
            add("FieldValueNotSupported", at, "Unsupported value: " + value_text(v) + ": supported values: " + supported);
        }
        if (v.is_string()) string(v, schema, at);
        if (v.is_number()) number(v, schema, at);
        if (v.is_array()) array(v, schema, at);
        if (v.is_object()) object(v, schema, at);
    }

    // The second pass, once the structure holds: the x-kubernetes-validations of every node
    // that is there.
    void rules_below(const json& v, const CompiledSchema& schema, const FieldPath& at) {
        if (v.is_null() || !schema.rules_below) return;
        rules(v, schema, at);
        if (v.is_array() && schema.items)
            for (std::size_t i = 0; i < v.size(); ++i) rules_below(v[i], *schema.items, at[i]);
        if (!v.is_object()) return;
        described_members(v, schema, [&](const std::string& key, const json& member, const CompiledSchema& sub) {
            rules_below(member, sub, at / key);
        });
    }

    // The node's x-kubernetes-validations, with `self` the value here; the value shown is the
    // schema's type, as a server shows it.
    void rules(const json& v, const CompiledSchema& schema, const FieldPath& at) {
        for (const auto& rule : schema.rules) {
            const auto held = rule.program.holds(v);
            if (held && *held) continue;
            const json shown = schema.type_name.empty() ? json(type_of(v)) : json(schema.type_name);
            if (!held)
                add("FieldValueInvalid", at,
                    "Invalid value: " + value_text(shown) + ": " + held.error() + " evaluating rule: " + rule.text);
            else if (!*held)
                add("FieldValueInvalid", at,
                    "Invalid value: " + value_text(shown) + ": " + (rule.message.empty() ? "failed rule: " + rule.text : rule.message));
        }
    }

    void string(const json& v, const CompiledSchema& schema, const FieldPath& at) {
        const std::string& s = v.get_ref<const std::string&>();
        if (schema.max_length || schema.min_length) {
            const std::size_t n = code_points(s);
            if (schema.max_length && n > *schema.max_length)
                add("FieldValueTooLong", at,
                    "Too long: may not be more than " + std::to_string(*schema.max_length) +
                        (*schema.max_length == 1 ? " byte" : " bytes"));
            if (schema.min_length && n < *schema.min_length)
                in_body("FieldValueInvalid", at, v, "should be at least " + std::to_string(*schema.min_length) + " chars long");
        }
        if (schema.regex && !RE2::PartialMatch(s, *schema.regex))
            in_body("FieldValueInvalid", at, v, "should match '" + schema.pattern + "'");
    }

    void number(const json& v, const CompiledSchema& schema, const FieldPath& at) {
        const double x = v.get<double>();
        if (schema.minimum) {
            const double m = schema.minimum->get<double>();
            if (schema.exclusive_minimum ? x <= m : x < m)
                in_body("FieldValueInvalid", at, v,
                        std::string("should be greater than ") + (schema.exclusive_minimum ? "" : "or equal to ") +
                            schema.minimum->dump());
        }
        if (schema.maximum) {
            const double m = schema.maximum->get<double>();
            if (schema.exclusive_maximum ? x >= m : x > m)
                in_body("FieldValueInvalid", at, v,
                        std::string("should be less than ") + (schema.exclusive_maximum ? "" : "or equal to ") +
                            schema.maximum->dump());
        }
        if (schema.multiple_of) {
            const double q = x / schema.multiple_of->get<double>();
            if (q != static_cast<double>(static_cast<long long>(q)))
                in_body("FieldValueInvalid", at, v, "should be a multiple of " + schema.multiple_of->dump());
        }
    }

    void array(const json& v, const CompiledSchema& schema, const FieldPath& at) {
        if (schema.max_items && v.size() > *schema.max_items)
            add("FieldValueTooMany", at,
                "Too many: " + std::to_string(v.size()) + ": must have at most " + std::to_string(*schema.max_items) +
                    " items");
        if (schema.min_items && v.size() < *schema.min_items)
            in_body("FieldValueInvalid", at, json(v.size()),
                    "should have at least " + std::to_string(*schema.min_items) + " items");
        if (schema.list_type != CompiledSchema::ListType::atomic) duplicates(v, schema, at);
        if (schema.items)
            for (std::size_t i = 0; i < v.size(); ++i) value(v[i], *schema.items, at[i]);
    }

    // Items of a `set` list are unique, and so are the keys of a `map` list's items.
    void duplicates(const json& v, const CompiledSchema& schema, const FieldPath& at) {
        std::vector<json> seen;
        for (std::size_t i = 0; i < v.size(); ++i) {
            json id = v[i];
            if (schema.list_type == CompiledSchema::ListType::map) {
                id = json::object();
                for (const auto& k : schema.map_keys)
                    if (v[i].is_object() && v[i].contains(k)) id[k] = v[i][k];
            }
            if (std::find(seen.begin(), seen.end(), id) != seen.end())
                add("FieldValueDuplicate", at[i], "Duplicate value: " + value_text(id));
            else
                seen.push_back(std::move(id));
        }
    }

    void object(const json& v, const CompiledSchema& schema, const FieldPath& at) {
        for (const auto& r : schema.required) {
            const auto m = v.find(r);
            if (m == v.end() || m->is_null()) add("FieldValueRequired", at / r, "Required value");
        }
        described_members(v, schema, [&](const std::string& key, const json& member, const CompiledSchema& sub) {
            value(member, sub, at / key);
        });
    }
};

}  // namespace

namespace {

// Fills the defaults of absent members of `v`'s objects, at every depth below an object that is
// there (a default never makes its parent appear).
void fill_defaults(json& v, const CompiledSchema& schema) {
    if (!schema.defaults_below) return;
    if (v.is_object()) {
        for (const auto& [name, sub] : schema.properties) {
            // Most properties have no default at any depth: nothing to look up for them.
            if (!sub.default_value && !sub.defaults_below) continue;
            auto it = v.find(name);
            if (it == v.end()) {
                if (!sub.default_value) continue;
                it = v.emplace(name, *sub.default_value).first;
            }
            fill_defaults(*it, sub);
        }
        if (schema.additional && schema.additional->defaults_below)
            for (auto& [name, member] : v.items()) fill_defaults(member, *schema.additional);
    } else if (v.is_array() && schema.items) {
        for (auto& item : v) fill_defaults(item, *schema.items);
    }
}

// The walk of a prune. `path` names the value at hand as the strict refusal does
// ("spec.ports[0]"); it grows and shrinks in one buffer and is copied only for a dropped member.
struct Prune {
    std::vector<std::string>& dropped;
    std::string path;

    void value(json& v, const CompiledSchema& schema) {
        if (!schema.structural) return;
        if (v.is_object()) {
            auto& members = v.get_ref<json::object_t&>();
            auto prop = schema.properties.begin();
            for (auto it = members.begin(); it != members.end();) {
                const std::string& key = it->first;
                if (schema.embedded && server_member(key)) {
                    ++it;
                    continue;
                }
                // Both sides are sorted by name: one pass over both.
                while (prop != schema.properties.end() && prop->first < key) ++prop;
                const CompiledSchema* declared = prop != schema.properties.end() && prop->first == key ? &prop->second
                                                                                                      : schema.additional.get();
                if (declared && it->second.is_null() && !declared->nullable) {
                    // A null where the schema allows none is dropped, as a server drops it.
                    it = members.erase(it);
                } else if (declared) {
                    const std::size_t mark = path.size();
                    path += '.';
                    path += key;
                    value(it->second, *declared);
                    path.resize(mark);
                    ++it;
                } else if (schema.preserve_unknown || schema.any_additional) {
                    ++it;
                } else {
                    dropped.push_back(path + "." + key);
                    it = members.erase(it);
                }
            }
        } else if (v.is_array() && schema.items) {
            const std::size_t mark = path.size();
            for (std::size_t i = 0; i < v.size(); ++i) {
                path += '[';
                path += std::to_string(i);
                path += ']';
                value(v[i], *schema.items);
                path.resize(mark);
            }
        }
    }
};

}  // namespace

namespace {

void collect_lists(const CompiledSchema& schema, const std::string& path,
                   std::map<std::string, std::vector<std::string>, std::less<>>& out) {
    if (!path.empty() && schema.list_type == CompiledSchema::ListType::map && !schema.map_keys.empty())
        out[path] = schema.map_keys;
    // A list's members are those of its items.
    const CompiledSchema& members = schema.type == Type::array && schema.items ? *schema.items : schema;
    for (const auto& [name, sub] : members.properties) collect_lists(sub, path.empty() ? name : path + "." + name, out);
}

}  // namespace

std::map<std::string, std::vector<std::string>, std::less<>> per_key_lists(const CompiledSchema& schema) {
    std::map<std::string, std::vector<std::string>, std::less<>> out;
    collect_lists(schema, "", out);
    return out;
}

std::vector<std::string> prune_unknown(const CompiledSchema& schema, json& object) {
    std::vector<std::string> dropped;
    if (!object.is_object()) return dropped;
    Prune prune{dropped, {}};
    auto& members = object.get_ref<json::object_t&>();
    auto prop = schema.properties.begin();
    for (auto it = members.begin(); it != members.end();) {
        const std::string& key = it->first;
        if (server_member(key)) {
            ++it;
            continue;
        }
        while (prop != schema.properties.end() && prop->first < key) ++prop;
        if (prop != schema.properties.end() && prop->first == key) {
            prune.path = key;
            prune.value(it->second, prop->second);
            ++it;
        } else if (schema.preserve_unknown) {
            ++it;
        } else {
            dropped.push_back(key);
            it = members.erase(it);
        }
    }
    return dropped;
}

void apply_defaults(const CompiledSchema& schema, json& object) {
    if (!object.is_object() || !schema.defaults_below) return;
    for (const auto& [name, sub] : schema.properties) {
        if (server_member(name) || (!sub.default_value && !sub.defaults_below)) continue;
        auto it = object.find(name);
        if (it == object.end()) {
            if (!sub.default_value) continue;
            it = object.emplace(name, *sub.default_value).first;
        }
        fill_defaults(*it, sub);
    }
}

std::shared_ptr<const CompiledSchema> compile_schema(const json& schema) {
    if (!schema.is_object()) return nullptr;
    return std::make_shared<const CompiledSchema>(schema);
}

std::optional<ApiError> check_schema(std::string_view group, std::string_view kind, std::string_view name,
                                     const CompiledSchema& schema, const json& object) {
    if (!object.is_object()) return std::nullopt;
    Walk walk;
    const FieldPath root;
    for (const auto& r : schema.required) {
        if (server_member(r)) continue;
        const auto m = object.find(r);
        if (m == object.end() || m->is_null()) walk.add("FieldValueRequired", root / r, "Required value");
    }
    described_members(object, schema, [&](const std::string& key, const json& member, const CompiledSchema& sub) {
        if (!server_member(key)) walk.value(member, sub, root / key);
    });
    // Rules run unless a value has the wrong type or an unsupported value, as on a server: such
    // an object would only make them fail for the wrong reason. The root's rules see the whole
    // object, metadata included.
    bool blocked = false;
    if (walk.causes.is_array() && schema.rules_below)
        for (const auto& c : walk.causes)
            blocked |= c["reason"] == "FieldValueTypeInvalid" || c["reason"] == "FieldValueNotSupported";
    if (blocked) {
        walk.causes.push_back(field_cause("FieldValueInvalid", "<nil>",
                                          "Invalid value: \"null\": some validation rules were not checked because the "
                                          "object was invalid; correct the existing errors to complete validation"));
    } else if (schema.rules_below) {
        walk.rules(object, schema, root);
        described_members(object, schema, [&](const std::string& key, const json& member, const CompiledSchema& sub) {
            if (!server_member(key)) walk.rules_below(member, sub, root / key);
        });
    }
    if (walk.causes.is_null()) return std::nullopt;
    return invalid(group, kind, name, walk.causes);
}

}  // namespace kube_local
