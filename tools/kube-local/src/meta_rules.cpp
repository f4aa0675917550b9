/*
 * Checks Kubernetes-style names and object metadata, and reports what is wrong in text. The name
 * checks return nothing or an empty list for a good name and otherwise one or more messages, so
 * callers can add their own prefix. check_object_meta runs them over labels, annotations, owner
 * references and finalizers. A value of the wrong JSON type ends that walk at once, while values
 * that break a rule are gathered as causes and returned together in one error. Apart from a small
 * cache of valid keys in each thread, no state outlives a call.
 */
#include "kube_local/meta_rules.hpp"

#include <algorithm>
#include <array>

namespace kube_local {

using nlohmann::json;

namespace {

constexpr std::size_t LABEL_VALUE_MAX = 63;
constexpr std::size_t QUALIFIED_NAME_MAX = 63;
constexpr std::size_t DNS_SUBDOMAIN_MAX = 253;
constexpr std::size_t DNS_LABEL_MAX = 63;
// This is 262144 bytes, compared with the keys and values of all annotations added together, so an
// object at exactly that sum still passes.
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

// The ranges are spelled out because std::isalnum depends on the locale and is undefined for
// negative char values, which bytes outside ASCII can be.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// `([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]`, the empty text excluded.
bool token(std::string_view s) {
    // The empty test has to come first, since front() and back() are undefined on an empty view.
    if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
    for (char c : s)
        if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

std::string max_length(std::size_t n) { return "must be no more than " + std::to_string(n) + " characters"; }

// field.Invalid's text: `Invalid value: "v": why`.
json invalid_cause(std::string_view field, const json& value, std::string_view why) {
    return field_cause("FieldValueInvalid", field, "Invalid value: " + value_text(value) + ": " + std::string(why));
}

}  // namespace

std::optional<std::string> dns_subdomain_problem(std::string_view name) {
    // Length is tested before the characters, so an overlong name gets the length message even if
    // its characters are wrong too.
    if (name.size() > DNS_SUBDOMAIN_MAX) return max_length(DNS_SUBDOMAIN_MAX);
    // One pass: each dot-separated label starts and ends with an alphanumeric, so a dot follows
    // one and a '-' never follows a dot (or the start, which counts as one).
    char prev = '.';
    for (char c : name) {
        // A dot needs an alphanumeric before it, a '-' needs anything but a dot, and other
        // characters must be lower case alphanumerics. "a-.b" fails at the dot because prev is
        // '-', and "a.-b" fails at the '-' because prev is '.'.
        const bool ok = c == '.' ? lower_alnum(prev) : c == '-' ? prev != '.' : lower_alnum(c);
        if (!ok) return std::string(DNS_SUBDOMAIN_FORMAT);
        prev = c;
    }
    // The loop judges a character only by the one before it, so the end needs its own test. It
    // refuses "a-" and "a.", and also the empty name, where prev is still the starting dot.
    if (!lower_alnum(prev)) return std::string(DNS_SUBDOMAIN_FORMAT);
    return std::nullopt;
}

std::optional<std::string> dns_label_problem(std::string_view name) {
    if (name.size() > DNS_LABEL_MAX) return max_length(DNS_LABEL_MAX);
    // The empty test guards front() and back(). A dot is not accepted here, so "a.b" is a valid
    // subdomain but not a valid label.
    bool ok = !name.empty() && lower_alnum(name.front()) && lower_alnum(name.back());
    for (char c : name) ok = ok && (lower_alnum(c) || c == '-');
    if (!ok) return std::string(DNS_LABEL_FORMAT);
    return std::nullopt;
}

std::optional<std::string> dns1035_label_problem(std::string_view name) {
    // dns_label_problem tests the same limit, but its answer is used below only as yes or no.
    // Without this line an overlong name would get the format message instead of the length one.
    if (name.size() > DNS_LABEL_MAX) return max_length(DNS_LABEL_MAX);
    // dns_label_problem refuses the empty name, and the || then stops before front() is read.
    // "1ab" passes the label check and fails here on its first character.
    if (dns_label_problem(name) || !(name.front() >= 'a' && name.front() <= 'z')) return std::string(DNS1035_LABEL_FORMAT);
    return std::nullopt;
}

namespace {

// Splits "prefix/name" at its slash and gathers the problems of both parts. A key without a slash
// is all name, and its missing prefix is no problem.
std::vector<std::string> qualified_name_check(std::string_view key) {
    std::vector<std::string> problems;
    std::string_view name = key;
    if (const auto slash = key.find('/'); slash != std::string_view::npos) {
        // With a second slash it is unclear which part is the name, so a key such as "a/b/c" gets
        // this one message and its parts are not looked at.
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
    // An empty name gets two messages, this one and the format one below, because token() refuses
    // empty text as well. A name that is too long but well formed gets only the length message.
    if (name.empty())
        problems.push_back("name part must be non-empty");
    else if (name.size() > QUALIFIED_NAME_MAX)
        problems.push_back("name part " + max_length(QUALIFIED_NAME_MAX));
    if (!token(name)) problems.push_back("name part " + std::string(QUALIFIED_NAME_FORMAT));
    return problems;
}

}  // namespace

std::vector<std::string> qualified_name_problems(std::string_view key) {
    // Keys repeat from write to write (app.kubernetes.io/name and the like): the last few found
    // valid are remembered, and only a key that is not among them is looked at.
    thread_local std::array<std::string, 8> valid;
    // The slots are used as a ring: the ninth valid key has known == 8, goes into slot 0 and
    // pushes out the oldest. A hit does not move a key, so age since insertion decides what is
    // replaced. Being thread_local, neither variable needs a lock.
    thread_local std::size_t known = 0;  // slots filled, then the next to take over, modulo the size
    for (std::size_t i = 0; i < std::min(known, valid.size()); ++i)
        if (valid[i] == key) return {};
    std::vector<std::string> problems = qualified_name_check(key);
    // Only valid keys are stored, because a hit returns an empty list and would otherwise hide the
    // problems of a bad key.
    if (problems.empty()) valid[known++ % valid.size()] = key;
    return problems;
}

std::optional<std::string> label_value_problem(std::string_view value) {
    if (value.size() > LABEL_VALUE_MAX) return max_length(LABEL_VALUE_MAX);
    // Unlike the name part of a key, a label value may be empty, so token(), which refuses empty
    // text, is asked only about the rest.
    if (!value.empty() && !token(value)) return std::string(LABEL_VALUE_FORMAT);
    return std::nullopt;
}

std::optional<ApiError> check_object_meta(std::string_view group, std::string_view kind, std::string_view name,
                                          const json& metadata) {
    // Metadata that is not an object is passed as having no problems, so the shape of the metadata
    // itself has to be judged by the caller.
    if (!metadata.is_object()) return std::nullopt;
    json causes;  // null until the first one: nothing is built for metadata that passes
    // Adds one cause for each message, so a key with both a bad prefix and a bad name yields two
    // causes for the same field. An empty list adds nothing.
    auto invalid_each = [&](std::string_view field, std::string_view value, const std::vector<std::string>& problems) {
        for (const auto& p : problems) causes.push_back(invalid_cause(field, json(value), p));
    };

    // Labels and annotations: objects of strings.
    for (const char* field : {"metadata.labels", "metadata.annotations"}) {
        // Drops the nine characters of "metadata." to get the member name, so each entry of the
        // list above must begin with exactly that prefix.
        const std::string_view part = std::string_view(field).substr(9);
        const auto it = metadata.find(part);
        // An explicit null counts as an absent member, here and for owner references and
        // finalizers below.
        if (it == metadata.end() || it->is_null()) continue;
        // This and the other bad_request returns leave the function at once, and causes gathered
        // so far are dropped.
        if (!it->is_object()) return bad_request(std::string(field) + " must be an object of strings");
        std::size_t bytes = 0;
        for (const auto& [key, value] : it->get_ref<const json::object_t&>()) {
            if (!value.is_string()) return bad_request(std::string(field) + "[" + key + "] must be a string");
            const auto& text = value.get_ref<const std::string&>();
            // Sizes are in bytes of the stored strings, without quotes or escapes. Labels are
            // counted too, but only the annotations sum is tested.
            bytes += key.size() + text.size();
            if (part == "labels") {
                invalid_each(field, key, qualified_name_problems(key));
                if (auto p = label_value_problem(text)) causes.push_back(invalid_cause(field, json(text), *p));
            } else if (auto problems = qualified_name_problems(key); !problems.empty()) {
                // Annotation keys are qualified names in any case: only a key that fails as it
                // stands is looked at again in lower case.
                std::string lower = key;
                // Lower case matters for the prefix, which must be a lower case subdomain, while
                // the name part takes both cases. "Example.com/Foo" fails as it stands and passes
                // as "example.com/foo".
                for (char& c : lower)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                // The messages come from the lower case form but the cause shows the key as the
                // client wrote it. If the lower case form is valid the list is empty and the key
                // is accepted.
                invalid_each(field, key, qualified_name_problems(lower));
            }
        }
        if (part == "annotations" && bytes > ANNOTATIONS_MAX_BYTES)
            causes.push_back(field_cause("FieldValueTooLong", field,
                                         "Too long: may not be more than " + std::to_string(ANNOTATIONS_MAX_BYTES) + " bytes"));
    }

    // Owner references: complete, and at most one of them the controller.
    if (const auto refs = metadata.find("ownerReferences"); refs != metadata.end() && !refs->is_null()) {
        constexpr std::string_view field_name = "metadata.ownerReferences";  // built only for a refusal
        auto field = [&] { return std::string(field_name); };
        if (!refs->is_array()) return bad_request(field() + " must be a list");
        std::size_t controllers = 0;
        for (const auto& ref : *refs) {
            if (!ref.is_object()) return bad_request(field() + " must be a list of objects");
            // One walk over the reference's members rather than a lookup for each.
            std::string_view values[4];
            // The order matches values[]: 0 is apiVersion, 1 kind, 2 name and 3 uid. The checks
            // after the walk use these indexes directly.
            constexpr std::string_view members[] = {"apiVersion", "kind", "name", "uid"};
            bool controller = false;
            for (const auto& [key, value] : ref.get_ref<const json::object_t&>()) {
                // A null member leaves its slot empty, so a missing, a null and an empty "uid" all
                // end in the same cause. Members with other names are ignored.
                if (value.is_null()) continue;
                if (key == "controller" || key == "blockOwnerDeletion") {
                    if (!value.is_boolean()) return bad_request(field() + "." + key + " must be a boolean");
                    // blockOwnerDeletion is checked for its type only, while controller also
                    // counts towards the limit of one.
                    if (key == "controller") controller = value.get<bool>();
                    continue;
                }
                for (int i = 0; i < 4; ++i) {
                    if (key != members[i]) continue;
                    if (!value.is_string()) return bad_request(field() + "." + key + " must be a string");
                    // The view points into metadata, which outlives the loop, so no text is copied
                    // for references that pass.
                    values[i] = value.get_ref<const std::string&>();
                }
            }
            // The version is what follows the group's slash ("v1" has no group).
            const std::string_view api_version = values[0];
            const auto slash = api_version.find('/');
            const std::string_view version = slash == std::string_view::npos ? api_version : api_version.substr(slash + 1);
            // "apps/v1" gives "v1" and passes. "apps/" and an empty apiVersion both give an empty
            // version and are refused here.
            if (version.empty())
                causes.push_back(invalid_cause(field() + ".apiVersion", json(api_version), "version must not be empty"));
            if (values[1].empty()) causes.push_back(invalid_cause(field() + ".kind", json(values[1]), "kind must not be empty"));
            if (values[2].empty()) causes.push_back(invalid_cause(field() + ".name", json(values[2]), "name must not be empty"));
            if (values[3].empty()) causes.push_back(invalid_cause(field() + ".uid", json(values[3]), "uid must not be empty"));
            if (controller) ++controllers;
        }
        // Walks the list a second time to name the controllers, which is done only on failure so
        // that valid metadata does not pay for it.
        if (controllers > 1) {
            json named = json::array();
            std::string joined;
            auto text = [](const json& ref, const char* key) {
                const auto it = ref.find(key);
                return it != ref.end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            for (const auto& ref : *refs) {
                const auto c = ref.find("controller");
                // References that are not controllers are left out, by the same test the first
                // walk applied: absent, null and false all count as no.
                if (c == ref.end() || !c->is_boolean() || !c->get<bool>()) continue;
                named.push_back(text(ref, "kind") + "/" + text(ref, "name"));
                // Two controllers named a and b of kind ReplicaSet give "ReplicaSet/a and
                // ReplicaSet/b". named holds the same texts as a list, for the value shown in the
                // cause.
                joined += (joined.empty() ? "" : " and ") + named.back().get<std::string>();
            }
            causes.push_back(invalid_cause(
                field(), named,
                "Only one reference can have Controller set to true. Found \"true\" in references for " + joined));
        }
    }

    // Finalizers: qualified names.
    if (const auto list = metadata.find("finalizers"); list != metadata.end() && !list->is_null()) {
        const char* field = "metadata.finalizers";
        if (!list->is_array()) return bad_request(std::string(field) + " must be a list of strings");
        for (const auto& f : *list) {
            // A null inside the list is refused like any other non-string, although a null list as
            // a whole is accepted.
            if (!f.is_string()) return bad_request(std::string(field) + " must be a list of strings");
            invalid_each(field, f.get_ref<const std::string&>(), qualified_name_problems(f.get_ref<const std::string&>()));
        }
    }

    // push_back turns the null into an array with the first cause, so null here means that no rule
    // was broken.
    if (causes.is_null()) return std::nullopt;
    return invalid(group, kind, name, causes);
}

}  // namespace kube_local
