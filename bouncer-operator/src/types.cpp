#include "types.hpp"

#include <concepts>
#include <type_traits>

#include "constants.hpp"
#include "kube/core/json_dom.hpp"
#include "kube/core/json_io.hpp"

namespace bouncer {

namespace {

void require_object(const nlohmann::json& j, const char* what) {
    if (!j.is_object())
        throw nlohmann::json::type_error::create(302, std::string(what) + " must be an object, got " + j.type_name(),
                                                 &j);
}

// A member that the schema defaults: absent or null keeps the default.
template <typename T>
void read_defaulted(const nlohmann::json& j, const char* key, T& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->template get<T>();
}

// An int-or-string quantity: numbers become their decimal text.
std::optional<std::string> read_quantity(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    throw nlohmann::json::type_error::create(
        302, std::string("quantity '") + key + "' must be a string or a number, got " + it->type_name(), &j);
}

}  // namespace

void to_json(nlohmann::json& j, const Listener& v) {
    j = {{"address", v.address}, {"tls", v.tls}, {"websocket", v.websocket}};
}

void from_json(const nlohmann::json& j, Listener& v) {
    require_object(j, "a listener");
    v = Listener{};
    kube::json_io::Reader rd{j};
    rd("address", v.address);
    read_defaulted(j, "tls", v.tls);
    read_defaulted(j, "websocket", v.websocket);
}

void to_json(nlohmann::json& j, const IssuerRef& v) { j = {{"name", v.name}, {"kind", v.kind}}; }

void from_json(const nlohmann::json& j, IssuerRef& v) {
    require_object(j, "an issuer reference");
    v = IssuerRef{};
    kube::json_io::Reader rd{j};
    rd("name", v.name);
    read_defaulted(j, "kind", v.kind);
}

void to_json(nlohmann::json& j, const ResourceList& v) {
    j = nlohmann::json::object();
    if (v.memory) j["memory"] = *v.memory;
    if (v.cpu) j["cpu"] = *v.cpu;
}

void from_json(const nlohmann::json& j, ResourceList& v) {
    require_object(j, "a resource list");
    v.memory = read_quantity(j, "memory");
    v.cpu = read_quantity(j, "cpu");
}

KUBE_DESCRIBE(TlsSpec) {
    io("issuerRef", r.issuer_ref);
    io("dnsNames", r.dns_names);
}
KUBE_DESCRIBE(RouteSpec) { io("host", r.host); }
KUBE_DESCRIBE(ResourceRequirements) {
    io("requests", r.requests);
    io("limits", r.limits);
}
KUBE_DESCRIBE(AuthSpec) {
    io("oauth2Url", r.oauth2_url);
    io("secretRef", r.secret_ref);
}
KUBE_DESCRIBE(SojuBouncerSpec) {
    io("hostname", r.hostname);
    io("hostnameCloak", r.hostname_cloak);
    io("title", r.title);
    io("listeners", r.listeners);
    io("tls", r.tls);
    io("route", r.route);
    io("resources", r.resources);
    io("auth", r.auth);
}
// Conditions written by others may lack everything but type and status (all the schema
// requires), and a status may be empty: both are read, not refused.
void to_json(nlohmann::json& j, const Condition& v) {
    j = {{"type", v.type_},
         {"status", v.status},
         {"reason", v.reason},
         {"message", v.message},
         {"lastTransitionTime", v.last_transition_time}};
}

void from_json(const nlohmann::json& j, Condition& v) {
    require_object(j, "a condition");
    v = Condition{};
    kube::json_io::Reader rd{j};
    rd("type", v.type_);
    rd("status", v.status);
    read_defaulted(j, "reason", v.reason);
    read_defaulted(j, "message", v.message);
    read_defaulted(j, "lastTransitionTime", v.last_transition_time);
}

void to_json(nlohmann::json& j, const SojuBouncerStatus& v) {
    j = {{"conditions", v.conditions}};
    if (v.observed_generation) j["observedGeneration"] = *v.observed_generation;
}

void from_json(const nlohmann::json& j, SojuBouncerStatus& v) {
    require_object(j, "a status");
    v = SojuBouncerStatus{};
    read_defaulted(j, "conditions", v.conditions);
    kube::json_io::Reader rd{j};
    rd("observedGeneration", v.observed_generation);
}
KUBE_DESCRIBE(SojuBouncer) {
    io.constant("apiVersion", API_VERSION);
    io.constant("kind", KIND);
    io("metadata", r.metadata);
    io("spec", r.spec);
    io("status", r.status);
}

KUBE_JSON_DEFINE(TlsSpec)
KUBE_JSON_DEFINE(RouteSpec)
KUBE_JSON_DEFINE(ResourceRequirements)
KUBE_JSON_DEFINE(AuthSpec)
KUBE_JSON_DEFINE(SojuBouncerSpec)
KUBE_JSON_DEFINE(SojuBouncer)

const kube::Resource& SojuBouncer::resource() {
    static const kube::Resource r{std::string(API_GROUP), "v1alpha1", std::string(KIND), std::string(PLURAL), true};
    return r;
}

}  // namespace bouncer
