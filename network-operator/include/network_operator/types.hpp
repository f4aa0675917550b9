/*
 * Plain value records for the custom resource, nested from `ErgoNetwork` down to single settings,
 * plus the functions that carry them to and from JSON. Data comes in through `from_json` or
 * `read_json`, depending on which JSON form the caller holds, and the reconcile and the builders
 * then read the records as constants. The records share no state and enforce no order of calls. A
 * new field needs its `to_json`, `from_json` and `read_json` changed together, or it is lost on
 * one of the paths.
 */
#pragma once
// The ErgoNetwork resource: one hosted IRC network run by the Ergo IRC server.
//
// The records mirror the resource's JSON form (camelCase keys, see
// deploy/crds/ergonetworks.irc.hosting.dev.yaml). Absent optionals stay absent in both
// directions: writing leaves them out, reading yields std::nullopt, never a zero or an empty
// text. Reading is lenient where the schema supplies a default (a listener's `tls`, an issuer's
// `kind`) or where another writer may have left a member out (a condition's reason, message and
// time), and accepts a JSON number where a resource quantity is expected, because the schema
// allows int-or-string for cpu and memory. A value of the wrong type, or an integer outside the
// range of its field, fails the read with a nlohmann::json exception that names the member.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/meta.hpp"
#include "kube/core/resource.hpp"

namespace network_operator {

// `address` keeps the port inside its text, so "[::]:6697" yields 6697 from what follows the last
// ':'. Two listeners on one port become one port entry, and the first of them decides whether it
// counts as TLS.
struct Listener {
    std::string address;
    bool tls = false;
    bool operator==(const Listener&) const = default;
};

// The default kind names an issuer in the Certificate's own namespace; a cluster-wide one needs
// "ClusterIssuer" given explicitly.
struct IssuerRef {
    std::string name;
    std::string kind = "Issuer";
    bool operator==(const IssuerRef&) const = default;
};

// Its presence is what makes a pass apply a Certificate and mount the key pair. A listener's `tls`
// flag does not do that by itself.
struct TlsSpec {
    IssuerRef issuer_ref;
    std::vector<std::string> dns_names;
    bool operator==(const TlsSpec&) const = default;
};

struct RouteSpec {
    std::string host;
    bool operator==(const RouteSpec&) const = default;
};

// Quantities stay text, so comparison is by spelling: "500m" and "0.5" are unequal here although
// Kubernetes reads both as half a CPU.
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

// `status` is the text "True" or "False", not a bool. The members are plain strings, so a missing
// reason and an empty one look the same once read.
struct Condition {
    std::string type_;
    std::string status;
    std::string reason;
    std::string message;
    std::string last_transition_time;
    bool operator==(const Condition&) const = default;
};

// Holds the Secret's name, never the hash. `class_name` has to match an oper class the
// configuration defines, "chanop" or "server-admin".
struct OperCredentials {
    std::string secret_name;
    std::optional<std::string> class_name;
    bool operator==(const OperCredentials&) const = default;
};

// Matters only while the claim does not exist yet: a pass never updates a claim, so a later change
// of size or class leaves the existing one as it was.
struct StorageSpec {
    std::string size;
    std::optional<std::string> storage_class_name;
    bool operator==(const StorageSpec&) const = default;
};

struct OAuth2Spec {
    std::string introspection_url;
    std::string secret_ref;
    bool autocreate = false;
    std::optional<std::string> client_id;
    bool operator==(const OAuth2Spec&) const = default;
};

// The CIDR lengths set how many addresses share a cloak: 32 gives each IPv4 address its own, while
// 24 puts 2^(32-24) = 256 neighbours under one.
struct CloakingSpec {
    std::string netname;
    std::optional<std::uint32_t> cidr_len_ipv4;
    std::optional<std::uint32_t> cidr_len_ipv6;
    std::optional<std::uint32_t> num_bits;
    bool operator==(const CloakingSpec&) const = default;
};

struct MultilineSpec {
    std::optional<std::uint32_t> max_bytes;
    std::optional<std::uint32_t> max_lines;
    bool operator==(const MultilineSpec&) const = default;
};

// Each limit is optional on its own, so giving only `nicklen` leaves the others at their defaults,
// and an explicit 0 stays distinct from an absent value.
struct LimitsSpec {
    std::optional<std::uint32_t> nicklen;
    std::optional<std::uint32_t> identlen;
    std::optional<std::uint32_t> realnamelen;
    std::optional<std::uint32_t> channellen;
    std::optional<std::uint32_t> awaylen;
    std::optional<std::uint32_t> kicklen;
    std::optional<std::uint32_t> topiclen;
    std::optional<std::uint32_t> monitor_entries;
    std::optional<std::uint32_t> whowas_entries;
    std::optional<std::uint32_t> chan_list_modes;
    std::optional<std::uint32_t> registration_messages;
    std::optional<MultilineSpec> multiline;
    bool operator==(const LimitsSpec&) const = default;
};

struct VhostSpec {
    // Three states: absent means enabled, so test the held value and not just the optional, which
    // is also true in a condition when it holds false.
    std::optional<bool> enabled;
    std::optional<std::uint32_t> max_length;
    std::optional<std::string> valid_regexp;
    bool operator==(const VhostSpec&) const = default;
};

struct ErgoNetworkSpec {
    std::string hostname;
    std::optional<std::string> network_name;
    std::optional<OperCredentials> oper_credentials;
    // Order carries meaning: it sets the order of the ports, and the first TLS listener is the
    // Route's target. With 6667 plain and then 6697 TLS, the Route points at "ircs-6697".
    std::vector<Listener> listeners;
    std::optional<TlsSpec> tls;
    std::optional<RouteSpec> route;
    std::optional<ResourceRequirements> resources;
    std::optional<StorageSpec> storage;
    std::optional<OAuth2Spec> oauth2;
    std::optional<CloakingSpec> cloaking;
    std::optional<std::string> max_sendq;
    std::optional<LimitsSpec> limits;
    std::optional<VhostSpec> vhosts;
    bool operator==(const ErgoNetworkSpec&) const = default;
};

// Written through the status subresource, apart from the spec. An `observed_generation` of 4
// beside a metadata generation of 5 means the conditions still describe the older spec.
struct ErgoNetworkStatus {
    std::vector<Condition> conditions;
    std::optional<std::int64_t> observed_generation;
    bool operator==(const ErgoNetworkStatus&) const = default;
};

struct ErgoNetwork {
    kube::ObjectMeta metadata;
    ErgoNetworkSpec spec;
    std::optional<ErgoNetworkStatus> status;

    // irc.hosting.dev/v1alpha1, ErgoNetwork, plural "ergonetworks", namespaced.
    static const kube::Resource& resource();
    bool operator==(const ErgoNetwork&) const = default;
};

// nlohmann::json finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the records.
void to_json(nlohmann::json& j, const Listener& v);
void from_json(const nlohmann::json& j, Listener& v);
// A second reader for the same record, fed from the cluster layer's own JSON value; it has to
// accept and default the same members as `from_json`, or one object would read differently by
// path.
void read_json(const kube::JsonValue& v, Listener& out);
void to_json(nlohmann::json& j, const IssuerRef& v);
void from_json(const nlohmann::json& j, IssuerRef& v);
void read_json(const kube::JsonValue& v, IssuerRef& out);
void to_json(nlohmann::json& j, const TlsSpec& v);
void from_json(const nlohmann::json& j, TlsSpec& v);
void read_json(const kube::JsonValue& v, TlsSpec& out);
void to_json(nlohmann::json& j, const RouteSpec& v);
void from_json(const nlohmann::json& j, RouteSpec& v);
void read_json(const kube::JsonValue& v, RouteSpec& out);
void to_json(nlohmann::json& j, const ResourceList& v);
void from_json(const nlohmann::json& j, ResourceList& v);
void read_json(const kube::JsonValue& v, ResourceList& out);
void to_json(nlohmann::json& j, const ResourceRequirements& v);
void from_json(const nlohmann::json& j, ResourceRequirements& v);
void read_json(const kube::JsonValue& v, ResourceRequirements& out);
void to_json(nlohmann::json& j, const Condition& v);
void from_json(const nlohmann::json& j, Condition& v);
void read_json(const kube::JsonValue& v, Condition& out);
void to_json(nlohmann::json& j, const OperCredentials& v);
void from_json(const nlohmann::json& j, OperCredentials& v);
void read_json(const kube::JsonValue& v, OperCredentials& out);
void to_json(nlohmann::json& j, const StorageSpec& v);
void from_json(const nlohmann::json& j, StorageSpec& v);
void read_json(const kube::JsonValue& v, StorageSpec& out);
void to_json(nlohmann::json& j, const OAuth2Spec& v);
void from_json(const nlohmann::json& j, OAuth2Spec& v);
void read_json(const kube::JsonValue& v, OAuth2Spec& out);
void to_json(nlohmann::json& j, const CloakingSpec& v);
void from_json(const nlohmann::json& j, CloakingSpec& v);
void read_json(const kube::JsonValue& v, CloakingSpec& out);
void to_json(nlohmann::json& j, const MultilineSpec& v);
void from_json(const nlohmann::json& j, MultilineSpec& v);
void read_json(const kube::JsonValue& v, MultilineSpec& out);
void to_json(nlohmann::json& j, const LimitsSpec& v);
void from_json(const nlohmann::json& j, LimitsSpec& v);
void read_json(const kube::JsonValue& v, LimitsSpec& out);
void to_json(nlohmann::json& j, const VhostSpec& v);
void from_json(const nlohmann::json& j, VhostSpec& v);
void read_json(const kube::JsonValue& v, VhostSpec& out);
void to_json(nlohmann::json& j, const ErgoNetworkSpec& v);
void from_json(const nlohmann::json& j, ErgoNetworkSpec& v);
void read_json(const kube::JsonValue& v, ErgoNetworkSpec& out);
void to_json(nlohmann::json& j, const ErgoNetworkStatus& v);
void from_json(const nlohmann::json& j, ErgoNetworkStatus& v);
void read_json(const kube::JsonValue& v, ErgoNetworkStatus& out);
void to_json(nlohmann::json& j, const ErgoNetwork& v);
void from_json(const nlohmann::json& j, ErgoNetwork& v);
void read_json(const kube::JsonValue& v, ErgoNetwork& out);
// The same as JSON text, for the status document.
void write_json(std::string& out, const Condition& v);
// Text output covers only the status records, since the status document carries no spec; its
// member names must match those of `to_json`.
void write_json(std::string& out, const ErgoNetworkStatus& v);

}  // namespace network_operator
