#include "kube_local/meta_rules.hpp"

namespace kube_local {

using nlohmann::json;

namespace {

constexpr std::size_t LABEL_VALUE_MAX = 63;
constexpr std::size_t QUALIFIED_NAME_MAX = 63;
constexpr std::size_t DNS_SUBDOMAIN_MAX = 253;
constexpr std::size_t DNS_LABEL_MAX = 63;
constexpr std::size_t ANNOTATIONS_MAX_BYTES = 256 * 1024;

constexpr std::string_view QUALIFIED_NAME_FORMAT =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
constexpr std::string_view LABEL_VALUE_FORMAT =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used for "
    "validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
constexpr std::string_view DNS_SUBDOMAIN_FORMAT =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

constexpr std::string_view DNS_LABEL_FORMAT =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end "
    "with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
constexpr std::string_view DNS1035_LABEL_FORMAT =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
    "character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for validation "
    "is '[a-z]([-a-z0-9]*[a-z0-9])?')";

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// `([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]`, the empty text excluded.
bool token(std::string_view s) {
    if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
    for (char c : s)
        if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

std::string max_length(std::size_t n) { return "must be no more than " + std::to_string(n) + " characters"; }

// field.Invalid's text: `Invalid value: "v": why`.
json invalid_cause(const std::string& field, const json& value, const std::string& why) {
    return {{"reason", "FieldValueInvalid"}, {"message", "Invalid value: " + value.dump() + ": " + why}, {"field", field}};
}

}  // namespace

std::optional<std::string> dns_subdomain_problem(std::string_view name) {
    if (name.size() > DNS_SUBDOMAIN_MAX) return max_length(DNS_SUBDOMAIN_MAX);
    bool ok = !name.empty();
    std::size_t start = 0;
    while (ok) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        ok = !label.empty() && lower_alnum(label.front()) && lower_alnum(label.back());
        for (char c : label) ok = ok && (lower_alnum(c) || c == '-');
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (!ok) return std::string(DNS_SUBDOMAIN_FORMAT);
    return std::nullopt;
}

std::optional<std::string> dns_label_problem(std::string_view name) {
    if (name.size() > DNS_LABEL_MAX) return max_length(DNS_LABEL_MAX);
    bool ok = !name.empty() && lower_alnum(name.front()) && lower_alnum(name.back());
    for (char c : name) ok = ok && (lower_alnum(c) || c == '-');
    if (!ok) return std::string(DNS_LABEL_FORMAT);
    return std::nullopt;
}

std::optional<std::string> dns1035_label_problem(std::string_view name) {
    if (name.size() > DNS_LABEL_MAX) return max_length(DNS_LABEL_MAX);
    if (dns_label_problem(name) || !(name.front() >= 'a' && name.front() <= 'z')) return std::string(DNS1035_LABEL_FORMAT);
    return std::nullopt;
}

std::vector<std::string> qualified_name_problems(std::string_view key) {
    std::vector<std::string> problems;
    std::string_view name = key;
    if (const auto slash = key.find('/'); slash != std::string_view::npos) {
        if (key.find('/', slash + 1) != std::string_view::npos) {
            problems.push_back("a qualified name " + std::string(QUALIFIED_NAME_FORMAT) +
                               " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
            return problems;
        }
        const std::string_view prefix = key.substr(0, slash);
        name = key.substr(slash + 1);
        if (prefix.empty())
            problems.push_back("prefix part must be non-empty");
        else if (auto p = dns_subdomain_problem(prefix))
            problems.push_back("prefix part " + *p);
    }
    if (name.empty())
        problems.push_back("name part must be non-empty");
    else if (name.size() > QUALIFIED_NAME_MAX)
        problems.push_back("name part " + max_length(QUALIFIED_NAME_MAX));
    if (!token(name)) problems.push_back("name part " + std::string(QUALIFIED_NAME_FORMAT));
    return problems;
}

std::optional<std::string> label_value_problem(std::string_view value) {
    if (value.size() > LABEL_VALUE_MAX) return max_length(LABEL_VALUE_MAX);
    if (!value.empty() && !token(value)) return std::string(LABEL_VALUE_FORMAT);
    return std::nullopt;
}

std::optional<ApiError> check_object_meta(std::string_view group, std::string_view kind, std::string_view name,
                                          const json& metadata) {
    if (!metadata.is_object()) return std::nullopt;
    json causes = json::array();
    auto invalid_each = [&](const std::string& field, const json& value, const std::vector<std::string>& problems) {
        for (const auto& p : problems) causes.push_back(invalid_cause(field, value, p));
    };

    // Labels and annotations: objects of strings.
    for (const char* part : {"labels", "annotations"}) {
        const auto it = metadata.find(part);
        if (it == metadata.end() || it->is_null()) continue;
        const std::string field = std::string("metadata.") + part;
        if (!it->is_object()) return bad_request(field + " must be an object of strings");
        std::size_t bytes = 0;
        for (const auto& [key, value] : it->items()) {
            if (!value.is_string()) return bad_request(field + "[" + key + "] must be a string");
            const auto& text = value.get_ref<const std::string&>();
            bytes += key.size() + text.size();
            if (part == std::string_view("labels")) {
                invalid_each(field, key, qualified_name_problems(key));
                if (auto p = label_value_problem(text)) causes.push_back(invalid_cause(field, text, *p));
            } else {
                // Annotation keys are qualified names in any case.
                std::string lower = key;
                for (char& c : lower)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                invalid_each(field, key, qualified_name_problems(lower));
            }
        }
        if (part == std::string_view("annotations") && bytes > ANNOTATIONS_MAX_BYTES)
            causes.push_back({{"reason", "FieldValueTooLong"},
                              {"message", "Too long: may not be more than " + std::to_string(ANNOTATIONS_MAX_BYTES) + " bytes"},
                              {"field", field}});
    }

    // Owner references: complete, and at most one of them the controller.
    if (const auto refs = metadata.find("ownerReferences"); refs != metadata.end() && !refs->is_null()) {
        const std::string field = "metadata.ownerReferences";
        if (!refs->is_array()) return bad_request(field + " must be a list");
        std::vector<std::string> controllers;
        for (const auto& ref : *refs) {
            if (!ref.is_object()) return bad_request(field + " must be a list of objects");
            std::string values[4];
            const char* members[] = {"apiVersion", "kind", "name", "uid"};
            for (int i = 0; i < 4; ++i) {
                const auto m = ref.find(members[i]);
                if (m == ref.end() || m->is_null()) continue;
                if (!m->is_string()) return bad_request(field + "." + members[i] + " must be a string");
                values[i] = m->get<std::string>();
            }
            for (const char* flag : {"controller", "blockOwnerDeletion"}) {
                const auto m = ref.find(flag);
                if (m != ref.end() && !m->is_null() && !m->is_boolean())
                    return bad_request(field + "." + flag + " must be a boolean");
            }
            // The version is what follows the group's slash ("v1" has no group).
            const std::string& api_version = values[0];
            const auto slash = api_version.find('/');
            const std::string version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
            if (version.empty()) causes.push_back(invalid_cause(field + ".apiVersion", api_version, "version must not be empty"));
            if (values[1].empty()) causes.push_back(invalid_cause(field + ".kind", values[1], "kind must not be empty"));
            if (values[2].empty()) causes.push_back(invalid_cause(field + ".name", values[2], "name must not be empty"));
            if (values[3].empty()) causes.push_back(invalid_cause(field + ".uid", values[3], "uid must not be empty"));
            if (ref.value("controller", false)) controllers.push_back(values[1] + "/" + values[2]);
        }
        if (controllers.size() > 1) {
            std::string joined;
            for (const auto& c : controllers) joined += (joined.empty() ? "" : " and ") + c;
            causes.push_back(invalid_cause(
                field, controllers,
                "Only one reference can have Controller set to true. Found \"true\" in references for " + joined));
        }
    }

    // Finalizers: qualified names.
    if (const auto list = metadata.find("finalizers"); list != metadata.end() && !list->is_null()) {
        const std::string field = "metadata.finalizers";
        if (!list->is_array()) return bad_request(field + " must be a list of strings");
        for (const auto& f : *list) {
            if (!f.is_string()) return bad_request(field + " must be a list of strings");
            invalid_each(field, f, qualified_name_problems(f.get_ref<const std::string&>()));
        }
    }

    if (causes.empty()) return std::nullopt;
    return invalid(group, kind, name, causes);
}

}  // namespace kube_local
