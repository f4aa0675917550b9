/*
 * Builds the errors the API answers with and writes them as Kubernetes Status objects. The small
 * functions fill in code, reason, message and details of an ApiError; status then gives the JSON
 * tree and status_text the same content as text. The two have to be changed together so that they
 * keep the same members in the same order. Where details is null, both leave the member out.
 */
#include "kube_local/api_error.hpp"

#include "kube/core/json_io.hpp"

namespace kube_local {

using nlohmann::json;

json ApiError::status() const {
    // Members in their sorted order, each put at the end.
    json s = json::object();
    // The hint at the end saves a search only while the keys arrive in alphabetical order, so a
    // new member belongs in its sorted place here and in status_text.
    auto& m = s.get_ref<json::object_t&>();
    m.emplace_hint(m.end(), "apiVersion", "v1");
    m.emplace_hint(m.end(), "code", code);
    if (!details.is_null()) m.emplace_hint(m.end(), "details", details);
    m.emplace_hint(m.end(), "kind", "Status");
    m.emplace_hint(m.end(), "message", message);
    m.emplace_hint(m.end(), "metadata", json::object());
    m.emplace_hint(m.end(), "reason", reason);
    m.emplace_hint(m.end(), "status", "Failure");
    return s;
}

std::string ApiError::status_text() const {
    // status()'s members in the same order; a 404 is answered on most reads of a missing object,
    // and building the object first cost more than the read.
    std::string out = R"({"apiVersion":"v1","code":)";
    out += std::to_string(code);
    if (!details.is_null()) {
        out += R"(,"details":)";
        kube::json_io::append_tree(out, details);
    }
    out += R"(,"kind":"Status","message":)";
    // The message can contain quotes, as the one from not_found does around the name, so it is
    // written as a JSON string by append_string and not pasted in as the number is.
    kube::json_io::append_string(out, message);
    out += R"(,"metadata":{},"reason":)";
    kube::json_io::append_string(out, reason);
    out += R"(,"status":"Failure"})";
    return out;
}

// The group follows the resource after a dot: "deployments" in "apps" gives "deployments.apps".
// The core group is empty and adds nothing, so "pods" stays "pods".
std::string qualified_resource(std::string_view group, std::string_view resource) {
    std::string text(resource);
    if (!group.empty()) {
        text += '.';
        text += group;
    }
    return text;
}

namespace {

// The `kind` member holds whatever the caller passes: not_found, already_exists and conflict pass
// the resource name, invalid passes the kind. An empty name or group is left out, not written as
// an empty string.
json name_details(std::string_view group, std::string_view kind, std::string_view name) {
    json d = {{"kind", kind}};
    if (!name.empty()) d["name"] = name;
    if (!group.empty()) d["group"] = group;
    return d;
}

}  // namespace

ApiError not_found(std::string_view group, std::string_view resource, std::string_view name) {
    return {404, "NotFound", qualified_resource(group, resource) + " \"" + std::string(name) + "\" not found",
            name_details(group, resource, name)};
}

// For a path that leads to no resource, where not_found is for a missing object. json{} is null,
// so the Status carries no details.
ApiError not_served() {
    return {404, "NotFound", "the server could not find the requested resource", json{}};
}

ApiError already_exists(std::string_view group, std::string_view resource, std::string_view name) {
    return {409, "AlreadyExists",
            qualified_resource(group, resource) + " \"" + std::string(name) + "\" already exists",
            name_details(group, resource, name)};
}

ApiError conflict(std::string_view group, std::string_view resource, std::string_view name,
                  std::string_view cause) {
    return {409, "Conflict",
            "Operation cannot be fulfilled on " + qualified_resource(group, resource) + " \"" +
                std::string(name) + "\": " + std::string(cause),
            name_details(group, resource, name)};
}

ApiError stale_resource_version(std::string_view group, std::string_view resource, std::string_view name) {
    return conflict(group, resource, name,
                    "the object has been modified; please apply your changes to the latest version and try again");
}

// By default dump throws on text that is not valid UTF-8. Here such bytes are replaced, so that
// reporting a bad value cannot itself fail. Strings keep their JSON quotes in the result.
std::string value_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Three pairs that each start with a string make the initializer list an object and not an array.
json field_cause(std::string_view reason, std::string_view field, std::string message) {
    return {{"reason", std::string(reason)}, {"message", std::move(message)}, {"field", std::string(field)}};
}

// One cause is written plainly after "is invalid: ", several are joined inside brackets, as in
// "[a: x, b: y]". A cause with no field contributes its message alone. The causes also go
// unchanged into the details, so a client need not take the message apart.
ApiError invalid(std::string_view group, std::string_view kind, std::string_view name, const json& causes) {
    std::string text = qualified_resource(group, kind) + " \"" + std::string(name) + "\" is invalid: ";
    std::string joined;
    for (const auto& c : causes) {
        if (!joined.empty()) joined += ", ";
        std::string field = c.value("field", "");
        joined += field.empty() ? c.value("message", "") : field + ": " + c.value("message", "");
    }
    if (causes.size() > 1)
        text += "[" + joined + "]";
    else
        text += joined;
    json d = name_details(group, kind, name);
    d["causes"] = causes;
    return {422, "Invalid", text, d};
}

ApiError bad_request(std::string message) { return {400, "BadRequest", std::move(message), json{}}; }

ApiError unsupported_media_type(std::string message) {
    return {415, "UnsupportedMediaType", std::move(message), json{}};
}

ApiError method_not_allowed() {
    return {405, "MethodNotAllowed", "the server does not allow this method on the requested resource", json{}};
}

ApiError expired(std::string message) { return {410, "Expired", std::move(message), json{}}; }

ApiError generic(int code, std::string reason, std::string message) {
    return {code, std::move(reason), std::move(message), json{}};
}

}  // namespace kube_local
