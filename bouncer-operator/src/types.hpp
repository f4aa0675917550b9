#pragma once
// The SojuBouncer resource: its records and their JSON form.
//
// JSON keys are the resource's camelCase names ("hostnameCloak", "observedGeneration",
// "lastTransitionTime"). Writing leaves absent optionals out; reading takes a missing or null
// member as absent, ignores members it does not know, and throws nlohmann::json::exception for a
// missing required member or a value of the wrong type (decode with kube::decode<SojuBouncer> at
// a module border). The records do no validation of their own: the CRD schema does that, and
// quantities, host names and addresses are carried as the user wrote them.
//
// Two readings are lenient on purpose, because the schema allows what a strict reader would
// refuse: a listener's `tls` and `websocket` read as false when absent (they are defaulted by the
// schema, but objects from older schemas may lack them), and a quantity written as a JSON number
// (the schema's int-or-string) is read as its decimal text, so `cpu: 1` becomes "1".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/meta.hpp"
#include "kube/core/resource.hpp"

namespace bouncer {

struct Listener {
    std::string address;
    bool tls = false;
    bool websocket = false;
    bool operator==(const Listener&) const = default;
};

struct IssuerRef {
    std::string name;
    std::string kind = "Issuer";  // the schema's default
    bool operator==(const IssuerRef&) const = default;
};

struct TlsSpec {
    IssuerRef issuer_ref;
    std::vector<std::string> dns_names;
    bool operator==(const TlsSpec&) const = default;
};

struct RouteSpec {
    std::string host;
    bool operator==(const RouteSpec&) const = default;
};

struct ResourceList {
    std::optional<std::string> memory;
    std::optional<std::string> cpu;
    bool operator==(const ResourceList&) const = default;
};

struct ResourceRequirements {
    std::optional<ResourceList> requests;
    std::optional<ResourceList> limits;
    bool operator==(const ResourceRequirements&) const = default;
};

struct AuthSpec {
    std::string oauth2_url;
    std::optional<std::string> secret_ref;
    bool operator==(const AuthSpec&) const = default;
};

struct SojuBouncerSpec {
    std::string hostname;
    std::optional<std::string> hostname_cloak;
    std::optional<std::string> title;
    std::vector<Listener> listeners;
    std::optional<TlsSpec> tls;
    std::optional<RouteSpec> route;
    std::optional<ResourceRequirements> resources;
    std::optional<AuthSpec> auth;
    bool operator==(const SojuBouncerSpec&) const = default;
};

struct Condition {
    std::string type_;
    std::string status;
    std::string reason;
    std::string message;
    std::string last_transition_time;
    bool operator==(const Condition&) const = default;
};

struct SojuBouncerStatus {
    std::vector<Condition> conditions;
    std::optional<std::int64_t> observed_generation;
    bool operator==(const SojuBouncerStatus&) const = default;
};

// The whole object. "apiVersion" and "kind" are written as the resource's and not read back.
struct SojuBouncer {
    kube::ObjectMeta metadata;
    SojuBouncerSpec spec;
    std::optional<SojuBouncerStatus> status;

    // Group "irc.hosting.dev", version "v1alpha1", kind "SojuBouncer", plural "sojubouncers".
    static const kube::Resource& resource();
    bool operator==(const SojuBouncer&) const = default;
};

void to_json(nlohmann::json& j, const Listener& v);
void from_json(const nlohmann::json& j, Listener& v);
void to_json(nlohmann::json& j, const IssuerRef& v);
void from_json(const nlohmann::json& j, IssuerRef& v);
void to_json(nlohmann::json& j, const ResourceList& v);
void from_json(const nlohmann::json& j, ResourceList& v);
KUBE_JSON_DECLARE(TlsSpec);
KUBE_JSON_DECLARE(RouteSpec);
KUBE_JSON_DECLARE(ResourceRequirements);
KUBE_JSON_DECLARE(AuthSpec);
KUBE_JSON_DECLARE(SojuBouncerSpec);
void to_json(nlohmann::json& j, const Condition& v);
void from_json(const nlohmann::json& j, Condition& v);
void to_json(nlohmann::json& j, const SojuBouncerStatus& v);
void from_json(const nlohmann::json& j, SojuBouncerStatus& v);
KUBE_JSON_DECLARE(SojuBouncer);

}  // namespace bouncer
