/*
 * Holds plain value records that nest by value: a PodTemplateSpec owns its PodSpec, which owns its
 * containers and volumes, and these own their probes, mounts and sources. The decoders fill a
 * record from server JSON, and the encoders turn one that an operator has built back into JSON. An
 * empty optional means the member is absent, which differs from a present zero, false or empty
 * list, so defaulted equality tells them apart. That equality is structural: an object built here
 * can differ from its stored copy merely because the server filled in defaults. The top-level
 * objects also carry metadata and a static resource().
 */
#pragma once
// Core group ("v1") records the operators write and read: Secret, ConfigMap, Service,
// PersistentVolumeClaim, and the pod template parts that a Deployment embeds. Members are the
// API's, in snake_case; their JSON names are the API's camelCase. Only the members the
// operators use are modelled; unknown members of objects read from the server are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/json_io.hpp"
#include "kube/core/meta.hpp"
#include "kube/core/resource.hpp"

namespace kube {

// A port given by number or by name (`targetPort`, probe ports, rolling-update sizes).
struct IntOrString {
    // Equality also compares which alternative is held, so the number 80 and the text "80" are
    // different values.
    std::variant<std::int32_t, std::string> value{};

    // A default value holds the number 0, not an empty name.
    IntOrString() : value(std::int32_t{0}) {}
    // The constructors are implicit, so a port member can be assigned 8080 or "http" directly.
    IntOrString(std::int32_t v) : value(v) {}
    IntOrString(std::string v) : value(std::move(v)) {}
    // Lets a string literal convert in one step; going through std::string would take two
    // user-defined conversions, which copy-initialisation does not allow. The pointer must not be
    // null.
    IntOrString(const char* v) : value(std::string(v)) {}

    bool operator==(const IntOrString&) const = default;
};

using Quantity = std::string;  // "128Mi", "500m": kept as written
using ResourceList = std::map<std::string, Quantity>;

// Quantities compare as text, so "1Gi" and "1024Mi" are unequal here although they name the same
// amount. Write them in the form the server returns if the two are to be compared.
struct ResourceRequirements {
    std::optional<ResourceList> limits{};
    std::optional<ResourceList> requests{};
    bool operator==(const ResourceRequirements&) const = default;
};

// --- environment --------------------------------------------------------------------------

struct SecretKeySelector {
    std::string name{};
    std::string key{};
    // When true, the container may start without the variable if the Secret or the key is missing;
    // absent counts as false.
    std::optional<bool> is_optional{};  // JSON "optional"
    bool operator==(const SecretKeySelector&) const = default;
};

struct ConfigMapKeySelector {
    std::string name{};
    std::string key{};
    std::optional<bool> is_optional{};  // JSON "optional"
    bool operator==(const ConfigMapKeySelector&) const = default;
};

struct ObjectFieldSelector {
    // A path into the pod itself, such as "metadata.namespace" or "status.podIP".
    std::string field_path{};
    std::optional<std::string> api_version{};
    bool operator==(const ObjectFieldSelector&) const = default;
};

// The API accepts one source per variable. The struct can hold several at once, so the code that
// fills it must set exactly one.
struct EnvVarSource {
    std::optional<SecretKeySelector> secret_key_ref{};
    std::optional<ConfigMapKeySelector> config_map_key_ref{};
    std::optional<ObjectFieldSelector> field_ref{};
    bool operator==(const EnvVarSource&) const = default;
};

struct EnvVar {
    std::string name{};
    // Use either this or value_from: the API rejects a variable that has a non-empty value
    // together with a source.
    std::optional<std::string> value{};
    std::optional<EnvVarSource> value_from{};
    bool operator==(const EnvVar&) const = default;
};

// --- containers ---------------------------------------------------------------------------

struct ContainerPort {
    std::optional<std::string> name{};
    // The initialiser keeps a value-initialised record well defined, but 0 is not a usable port
    // and must be replaced before writing.
    std::int32_t container_port = 0;
    std::optional<std::string> protocol{};  // write "TCP": it completes the apply merge key
    bool operator==(const ContainerPort&) const = default;
};

struct VolumeMount {
    // Must match the name of a Volume in the same PodSpec; nothing in these types checks the link.
    std::string name{};
    std::string mount_path{};
    std::optional<bool> read_only{};
    // A mount with a sub path does not follow later updates of the ConfigMap or Secret behind it.
    std::optional<std::string> sub_path{};
    bool operator==(const VolumeMount&) const = default;
};

struct ExecAction {
    // Run directly rather than through a shell, so pipes or variable expansion need an explicit
    // "sh", "-c".
    std::optional<std::vector<std::string>> command{};
    bool operator==(const ExecAction&) const = default;
};

struct HttpGetAction {
    std::optional<std::string> path{};
    // A name here refers to a ContainerPort::name of the same container.
    IntOrString port{};
    // Absent means the pod's own IP, which is the usual choice.
    std::optional<std::string> host{};
    std::optional<std::string> scheme{};  // "HTTP" | "HTTPS"
    bool operator==(const HttpGetAction&) const = default;
};

struct TcpSocketAction {
    IntOrString port{};
    std::optional<std::string> host{};
    bool operator==(const TcpSocketAction&) const = default;
};

// Set one of exec, http_get and tcp_socket as the check. The timing members left absent take the
// server's defaults, so an absent value is not the same as 0.
struct Probe {
    std::optional<ExecAction> exec{};
    std::optional<HttpGetAction> http_get{};
    std::optional<TcpSocketAction> tcp_socket{};
    std::optional<std::int32_t> initial_delay_seconds{};
    std::optional<std::int32_t> period_seconds{};
    std::optional<std::int32_t> timeout_seconds{};
    std::optional<std::int32_t> success_threshold{};
    // Counts consecutive failures: with a period of 10 seconds and a threshold of 3, a dead
    // container is noticed after roughly 30 seconds.
    std::optional<std::int32_t> failure_threshold{};
    bool operator==(const Probe&) const = default;
};

struct SeccompProfile {
    std::string type{};  // "RuntimeDefault" | "Localhost" | "Unconfined"
    // Goes with type "Localhost" and must stay absent for the other types.
    std::optional<std::string> localhost_profile{};
    bool operator==(const SeccompProfile&) const = default;
};

struct Capabilities {
    // Names are written without the CAP_ prefix, as in "NET_BIND_SERVICE"; "ALL" stands for the
    // whole set.
    std::optional<std::vector<std::string>> add{};
    std::optional<std::vector<std::string>> drop{};
    bool operator==(const Capabilities&) const = default;
};

// Settings for one container. Where PodSecurityContext has the same member, such as run_as_user,
// the value given here wins for this container.
struct SecurityContext {
    std::optional<bool> allow_privilege_escalation{};
    std::optional<bool> privileged{};
    std::optional<bool> read_only_root_filesystem{};
    std::optional<bool> run_as_non_root{};
    // Absent leaves the user to the pod's settings or the image, while 0 asks for root, so the two
    // must not be confused.
    std::optional<std::int64_t> run_as_user{};
    std::optional<std::int64_t> run_as_group{};
    std::optional<Capabilities> capabilities{};
    std::optional<SeccompProfile> seccomp_profile{};
    bool operator==(const SecurityContext&) const = default;
};

struct Container {
    std::string name{};
    std::optional<std::string> image{};
    std::optional<std::string> image_pull_policy{};
    // Replaces the image's entrypoint, and args replaces its default arguments; absent keeps what
    // the image has.
    std::optional<std::vector<std::string>> command{};
    std::optional<std::vector<std::string>> args{};
    std::optional<std::string> working_dir{};
    // Order matters: a value can refer to an earlier entry as $(NAME), and equality treats
    // reordered lists as different.
    std::optional<std::vector<EnvVar>> env{};
    std::optional<std::vector<ContainerPort>> ports{};
    std::optional<std::vector<VolumeMount>> volume_mounts{};
    std::optional<ResourceRequirements> resources{};
    std::optional<Probe> readiness_probe{};
    std::optional<Probe> liveness_probe{};
    std::optional<Probe> startup_probe{};
    std::optional<SecurityContext> security_context{};
    bool operator==(const Container&) const = default;
};

// --- volumes ------------------------------------------------------------------------------

struct KeyToPath {
    std::string key{};
    std::string path{};
    // Permission bits as a plain integer, which JSON carries in decimal: octal 0644 is 6*64 + 4*8
    // + 4 = 420. Writing 644 without the leading zero gives other permissions.
    std::optional<std::int32_t> mode{};
    bool operator==(const KeyToPath&) const = default;
};

struct ConfigMapVolumeSource {
    std::optional<std::string> name{};
    // Absent projects each key as a file of the same name; once present, just the listed keys
    // appear, at their given paths.
    std::optional<std::vector<KeyToPath>> items{};
    std::optional<std::int32_t> default_mode{};
    std::optional<bool> is_optional{};  // JSON "optional"
    bool operator==(const ConfigMapVolumeSource&) const = default;
};

struct SecretVolumeSource {
    // The member is secret_name here but plain name in ConfigMapVolumeSource, following the API's
    // own difference.
    std::optional<std::string> secret_name{};
    std::optional<std::vector<KeyToPath>> items{};
    std::optional<std::int32_t> default_mode{};
    std::optional<bool> is_optional{};  // JSON "optional"
    bool operator==(const SecretVolumeSource&) const = default;
};

struct PersistentVolumeClaimVolumeSource {
    // Names a claim in the pod's own namespace.
    std::string claim_name{};
    std::optional<bool> read_only{};
    bool operator==(const PersistentVolumeClaimVolumeSource&) const = default;
};

struct EmptyDirVolumeSource {
    // "Memory" backs the directory with RAM, and files written there count towards the container's
    // memory use.
    std::optional<std::string> medium{};
    std::optional<Quantity> size_limit{};
    bool operator==(const EmptyDirVolumeSource&) const = default;
};

// Set exactly one source beside the name. For an empty directory with default settings, empty_dir
// must still hold a default EmptyDirVolumeSource, because an empty optional means that source was
// not chosen.
struct Volume {
    std::string name{};
    std::optional<ConfigMapVolumeSource> config_map{};
    std::optional<SecretVolumeSource> secret{};
    std::optional<PersistentVolumeClaimVolumeSource> persistent_volume_claim{};
    std::optional<EmptyDirVolumeSource> empty_dir{};
    bool operator==(const Volume&) const = default;
};

// --- pods ---------------------------------------------------------------------------------

struct PodSecurityContext {
    std::optional<std::int64_t> fs_group{};
    // "OnRootMismatch" skips the recursive ownership change when the volume's root already fits,
    // which shortens starts on large volumes.
    std::optional<std::string> fs_group_change_policy{};
    std::optional<std::int64_t> run_as_user{};
    std::optional<std::int64_t> run_as_group{};
    std::optional<bool> run_as_non_root{};
    std::optional<SeccompProfile> seccomp_profile{};
    bool operator==(const PodSecurityContext&) const = default;
};

struct PodSpec {
    std::vector<Container> containers{};
    // Run one after another in list order, each to completion, before the main containers start.
    std::optional<std::vector<Container>> init_containers{};
    std::optional<std::vector<Volume>> volumes{};
    std::optional<PodSecurityContext> security_context{};
    std::optional<std::string> service_account_name{};
    // Absent falls back to the service account's setting and then to mounting the token, so
    // keeping it out takes an explicit false.
    std::optional<bool> automount_service_account_token{};
    // The API treats absent as true, so false has to be written to keep Service variables out of
    // the environment.
    std::optional<bool> enable_service_links{};
    std::optional<std::string> restart_policy{};
    std::optional<std::int64_t> termination_grace_period_seconds{};
    std::optional<StringMap> node_selector{};
    bool operator==(const PodSpec&) const = default;
};

struct PodTemplateSpec {
    // Its labels must satisfy the selector of the Deployment that embeds the template, or the
    // server rejects the Deployment.
    std::optional<ObjectMeta> metadata{};
    std::optional<PodSpec> spec{};
    bool operator==(const PodTemplateSpec&) const = default;
};

// --- Secret, ConfigMap --------------------------------------------------------------------

struct Secret {
    // Equality covers the metadata too, so two Secrets with the same data but different metadata
    // are unequal.
    ObjectMeta metadata{};
    // Raw bytes per key; base64 on the wire. A value that is not base64 fails the decode.
    std::optional<std::map<std::string, std::string>> data{};
    // Text per key, write-only: the server folds it into `data` and never returns it.
    std::optional<StringMap> string_data{};
    // The server does not let this change after creation; another type needs a new Secret.
    std::optional<std::string> type{};
    std::optional<bool> immutable{};

    static const Resource& resource();
    bool operator==(const Secret&) const = default;
};

struct ConfigMap {
    ObjectMeta metadata{};
    // A key may appear in data or in binary_data, not in both.
    std::optional<StringMap> data{};
    std::optional<std::map<std::string, std::string>> binary_data;  // raw bytes{}; base64 on the wire
    // Once stored as true, the contents can no longer be edited and the flag cannot be cleared;
    // the object has to be deleted and recreated.
    std::optional<bool> immutable{};

    static const Resource& resource();
    bool operator==(const ConfigMap&) const = default;
};

// --- Service ------------------------------------------------------------------------------

struct ServicePort {
    std::optional<std::string> name{};
    std::int32_t port = 0;
    // Absent means the same number as port. With port 80 and target_port "http", traffic to 80
    // goes to the container port named "http" in each selected pod.
    std::optional<IntOrString> target_port{};
    std::optional<std::string> protocol{};  // write "TCP": it completes the apply merge key
    std::optional<std::string> app_protocol{};
    // Absent lets the server pick one when the service type needs it.
    std::optional<std::int32_t> node_port{};
    bool operator==(const ServicePort&) const = default;
};

struct ServiceSpec {
    std::optional<std::string> type{};  // "ClusterIP" | "NodePort" | "LoadBalancer" | ...
    std::optional<StringMap> selector{};
    std::optional<std::vector<ServicePort>> ports{};
    // "None" makes the service headless; absent lets the server assign an address.
    std::optional<std::string> cluster_ip{};  // JSON "clusterIP"
    std::optional<std::string> session_affinity{};
    bool operator==(const ServiceSpec&) const = default;
};

struct Service {
    ObjectMeta metadata{};
    std::optional<ServiceSpec> spec{};
    // Takes part in equality, so a status change alone makes two Services unequal; compare spec to
    // detect a change of intent.
    std::optional<nlohmann::json> status{};  // read only, kept as sent

    static const Resource& resource();
    bool operator==(const Service&) const = default;
};

// --- PersistentVolumeClaim ----------------------------------------------------------------

struct VolumeResourceRequirements {
    std::optional<ResourceList> limits{};
    std::optional<ResourceList> requests{};  // "storage": "1Gi"
    bool operator==(const VolumeResourceRequirements&) const = default;
};

struct PersistentVolumeClaimSpec {
    std::optional<std::vector<std::string>> access_modes{};  // "ReadWriteOnce", ...
    std::optional<VolumeResourceRequirements> resources{};
    // Absent and empty differ: absent lets the cluster's default class apply, while an empty
    // string asks for no class.
    std::optional<std::string> storage_class_name{};
    std::optional<std::string> volume_mode{};
    std::optional<std::string> volume_name{};
    bool operator==(const PersistentVolumeClaimSpec&) const = default;
};

struct PersistentVolumeClaimStatus {
    std::optional<std::string> phase{};
    std::optional<std::vector<std::string>> access_modes{};
    // The size actually provisioned, which can exceed the request in the spec.
    std::optional<ResourceList> capacity{};
    bool operator==(const PersistentVolumeClaimStatus&) const = default;
};

struct PersistentVolumeClaim {
    ObjectMeta metadata{};
    std::optional<PersistentVolumeClaimSpec> spec{};
    std::optional<PersistentVolumeClaimStatus> status{};

    static const Resource& resource();
    bool operator==(const PersistentVolumeClaim&) const = default;
};

// These are declarations; the readings are defined with KUBE_JSON_DEFINE in files that include
// json_dom.hpp, so users of this header need not include simdjson for them. When decoding a parsed
// document, decode_into calls read_json for a record with a document form and otherwise goes
// through a nlohmann tree.
KUBE_JSON_DECLARE(IntOrString);
KUBE_JSON_DECLARE(ResourceRequirements);
KUBE_JSON_DECLARE(SecretKeySelector);
KUBE_JSON_DECLARE(ConfigMapKeySelector);
KUBE_JSON_DECLARE(ObjectFieldSelector);
KUBE_JSON_DECLARE(EnvVarSource);
KUBE_JSON_DECLARE(EnvVar);
KUBE_JSON_DECLARE(ContainerPort);
KUBE_JSON_DECLARE(VolumeMount);
KUBE_JSON_DECLARE(ExecAction);
KUBE_JSON_DECLARE(HttpGetAction);
KUBE_JSON_DECLARE(TcpSocketAction);
KUBE_JSON_DECLARE(Probe);
KUBE_JSON_DECLARE(SeccompProfile);
KUBE_JSON_DECLARE(Capabilities);
KUBE_JSON_DECLARE(SecurityContext);
KUBE_JSON_DECLARE(Container);
KUBE_JSON_DECLARE(KeyToPath);
KUBE_JSON_DECLARE(ConfigMapVolumeSource);
KUBE_JSON_DECLARE(SecretVolumeSource);
KUBE_JSON_DECLARE(PersistentVolumeClaimVolumeSource);
KUBE_JSON_DECLARE(EmptyDirVolumeSource);
KUBE_JSON_DECLARE(Volume);
KUBE_JSON_DECLARE(PodSecurityContext);
KUBE_JSON_DECLARE(PodSpec);
KUBE_JSON_DECLARE(PodTemplateSpec);
KUBE_JSON_DECLARE(Secret);
KUBE_JSON_DECLARE(ConfigMap);
KUBE_JSON_DECLARE(ServicePort);
KUBE_JSON_DECLARE(ServiceSpec);
KUBE_JSON_DECLARE(Service);
KUBE_JSON_DECLARE(VolumeResourceRequirements);
KUBE_JSON_DECLARE(PersistentVolumeClaimSpec);
KUBE_JSON_DECLARE(PersistentVolumeClaimStatus);
KUBE_JSON_DECLARE(PersistentVolumeClaim);

}  // namespace kube
