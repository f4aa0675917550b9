// JSON forms of the records: one describe() per record, used for both directions.

#include <concepts>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "kube/core/records.hpp"

#include "kube/core/json_dom.hpp"

namespace kube::json_io {

// Decodes an object of base64 values into a map of raw bytes. An absent or null member resets v,
// while an empty object gives an engaged, empty map, so the two stay distinct for the caller.
void Reader::bytes(const char* key, std::optional<std::map<std::string, std::string>>& v) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        v.reset();
        return;
    }
    if (!it->is_object()) throw DecodeError(key, std::string("must be an object, but is ") + it->type_name());
    // Entries gather in a local map, so v keeps its old value if a later entry throws.
    std::map<std::string, std::string> out;
    for (const auto& [k, text] : it->items()) {
        // The entry's key goes into the error's path: a bad tls.crt under data is reported as
        // data.tls.crt. A null entry is not text and throws too.
        if (!text.is_string()) throw DecodeError(std::string(key) + "." + k, "must be base64 text");
        auto bytes = base64_decode(text.get_ref<const std::string&>());
        if (!bytes) throw DecodeError(std::string(key) + "." + k, bytes.error());
        out.emplace(k, std::move(*bytes));
    }
    v = std::move(out);
}

// The same decoding from a simdjson document. Descriptions call bytes without knowing which reader
// they run on, so both versions have to agree on what they accept and on the errors they give.
void DomReader::bytes(std::string_view key, std::optional<std::map<std::string, std::string>>& v) {
    dom::element value;
    if (!member(key, value)) {
        v.reset();
        return;
    }
    dom::object entries;
    if (value.get_object().get(entries) != simdjson::SUCCESS)
        throw DecodeError(std::string(key), std::string("must be an object, but is ") + type_name(value));
    std::map<std::string, std::string> out;
    for (dom::key_value_pair field : entries) {
        std::string_view text;
        if (field.value.get_string().get(text) != simdjson::SUCCESS)
            throw DecodeError(std::string(key) + "." + std::string(field.key), "must be base64 text");
        auto bytes = base64_decode(text);
        if (!bytes) throw DecodeError(std::string(key) + "." + std::string(field.key), bytes.error());
        // A simdjson object keeps repeated keys as separate entries, so assignment is needed to
        // let the last one count; emplace would keep the first.
        out.insert_or_assign(std::string(field.key), std::move(*bytes));
    }
    v = std::move(out);
}

}  // namespace kube::json_io

namespace kube {

// --- metadata -----------------------------------------------------------------------------

KUBE_DESCRIBE(OwnerReference) {
    // io is the visitor that describe is handed, and each call pairs a JSON name with the field
    // that holds its value. These apiVersion and kind are plain data about the owner, unlike the
    // constants that the kinds declare further down.
    io("apiVersion", r.api_version);
    io("kind", r.kind);
    io("name", r.name);
    io("uid", r.uid);
    io("controller", r.controller);
    io("blockOwnerDeletion", r.block_owner_deletion);
}

// The order of these calls matters: MetaFound takes each value by its position, not by its name. A
// new member needs an enumerator at the same place in MetaMember and a case in meta_member;
// otherwise meta_order_holds is false and read_json throws for every ObjectMeta.
KUBE_DESCRIBE(ObjectMeta) {
    io("name", r.name);
    io("generateName", r.generate_name);
    // The underscore is there because namespace is a C++ keyword; operator_ and template_ further
    // down have it for the same reason.
    io("namespace", r.namespace_);
    io("uid", r.uid);
    io("resourceVersion", r.resource_version);
    io("generation", r.generation);
    io("creationTimestamp", r.creation_timestamp);
    io("deletionTimestamp", r.deletion_timestamp);
    io("deletionGracePeriodSeconds", r.deletion_grace_period_seconds);
    io("labels", r.labels);
    io("annotations", r.annotations);
    io("finalizers", r.finalizers);
    io("ownerReferences", r.owner_references);
    io("managedFields", r.managed_fields);
}

KUBE_DESCRIBE(ListMeta) {
    io("resourceVersion", r.resource_version);
    // A list cut short by a limit returns this token, and query_string sends it under the same
    // name to fetch the next page.
    io("continue", r.continue_token);
    io("remainingItemCount", r.remaining_item_count);
}

// ObjectMeta is not in this list: its conversions are spelled out below, and its read_json is a
// walk of its own.
KUBE_JSON_DEFINE(OwnerReference)
KUBE_JSON_DEFINE(ListMeta)

void to_json(nlohmann::json& j, const ObjectMeta& value) { json_io::write(j, value); }
// Reading from nlohmann JSON goes through the general reader, not through the walk in read_json
// below, so a change to how metadata is read has to hold on both routes.
void from_json(const nlohmann::json& j, ObjectMeta& value) { json_io::read(j, value); }
void write_json(std::string& out, const ObjectMeta& value) { json_io::write_text(out, value); }

namespace {

namespace dom = simdjson::dom;

// ObjectMeta's members as read from documents, in the description's order.
enum MetaMember : int {
    // The enumerators count from 0 and serve as indexes into the arrays of read_json, so none may
    // be given a value of its own.
    meta_name,
    meta_generate_name,
    meta_namespace,
    meta_uid,
    meta_resource_version,
    meta_generation,
    meta_creation_timestamp,
    meta_deletion_timestamp,
    meta_deletion_grace_period_seconds,
    meta_labels,
    meta_annotations,
    meta_finalizers,
    meta_owner_references,
    meta_managed_fields,
    // Not a member: standing last, it equals their number, 14, and sizes the arrays.
    meta_members,
};

// Gives a member's position, or -1 for a name that ObjectMeta does not have. The switch on length
// leaves at most two candidates, so a key costs at most two comparisons.
int meta_member(std::string_view key) {
    // Compares known.size() bytes without looking at the key's length. Each name must therefore
    // stand under the case of its exact length, or the comparison could run past the end of the
    // key.
    const auto is = [key](std::string_view known) {
        return std::memcmp(key.data(), known.data(), known.size()) == 0;
    };
    switch (key.size()) {
        case 3: return is("uid") ? meta_uid : -1;
        case 4: return is("name") ? meta_name : -1;
        case 6: return is("labels") ? meta_labels : -1;
        case 9: return is("namespace") ? meta_namespace : -1;
        // Both names have ten characters, so the bytes decide between them.
        case 10: return is("generation") ? meta_generation : is("finalizers") ? meta_finalizers : -1;
        case 11: return is("annotations") ? meta_annotations : -1;
        case 12: return is("generateName") ? meta_generate_name : -1;
        case 13: return is("managedFields") ? meta_managed_fields : -1;
        case 15: return is("resourceVersion")   ? meta_resource_version
                        : is("ownerReferences") ? meta_owner_references
                                                : -1;
        case 17: return is("creationTimestamp")   ? meta_creation_timestamp
                        : is("deletionTimestamp") ? meta_deletion_timestamp
                                                  : -1;
        case 26: return is("deletionGracePeriodSeconds") ? meta_deletion_grace_period_seconds : -1;
        default: return -1;
    }
}

// One member as DomReader reads an optional one: absent or null is absent, text is taken as it
// lies, anything else goes through read_dom_value, and a failure names the member.
template <typename O>
void read_meta_member(std::string_view key, const dom::element* value, const ReadOptions& options, O& out) {
    if (value == nullptr || value->is_null()) {
        out.reset();
        return;
    }
    // Only members held as std::string take this short cut. If the value turns out not to be text,
    // control falls through to read_dom_value, which deals with it as it does for the other types.
    if constexpr (std::same_as<typename O::value_type, std::string>) {
        std::string_view text;
        if (value->get_string().get(text) == simdjson::SUCCESS) {
            // The view points into the parsed document; emplace copies it, so the record can
            // outlive that document.
            out.emplace(text);
            return;
        }
    }
    try {
        // emplace makes an empty value first and the reader fills it in place. If that throws, the
        // member stays engaged with whatever was read so far, so the record is not to be used
        // after a failure.
        json_io::read_dom_value(*value, options, out.emplace());
    } catch (json_io::DecodeError& e) {
        // The exception is caught by reference and rethrown with a bare throw, so the path added
        // here travels on with the same object.
        e.within(std::string(key));
        throw;
    }
}

// Reads each member the description names from what the walk found for its position.
struct MetaFound {
    // Points to meta_members pointers, indexed by MetaMember; null means that the document does
    // not have the member.
    const dom::element* const* at;
    const ReadOptions& options;
    // Advances once per call, which ties the calls in ObjectMeta's description to the enumerators.
    // A reader therefore serves for one describe only.
    int position = 0;

    template <typename O>
    [[gnu::always_inline]] void operator()(std::string_view key, O& out) {
        const int here = position++;
        // The key is not looked at here; it is passed on just to name the member in errors.
        const dom::element* value = at[here];
        // Most members are absent from most objects: those cost a test here and nothing more.
        if (value == nullptr || (here == meta_managed_fields && options.drop_managed_fields)) {
            // The reset matters when m is reused: without it a member from an earlier read would
            // survive. Dropped managed fields end up absent as well, and since they are not
            // decoded, malformed ones raise no error.
            out.reset();
            return;
        }
        read_meta_member(key, value, options, out);
    }
};

// Whether meta_member gives each member the position the description gives it (checked once).
struct MetaOrder {
    bool holds = true;
    int position = 0;

    template <typename T>
    void operator()(std::string_view key, const T&) {
        // The first call must give 0 for name, the next 1 for generateName, and so on. After the
        // first mismatch the right side is no longer evaluated, so position stops counting too.
        holds = holds && meta_member(key) == position++;
    }
};

// Runs the description with a visitor that compares names and leaves the fields alone, so an empty
// ObjectMeta will do.
bool meta_order_holds() {
    MetaOrder order;
    ObjectMeta none;
    describe(order, none);
    // The count catches what the single comparisons cannot: an enumerator at the end for which the
    // description has no call.
    return order.holds && order.position == meta_members;
}

}  // namespace

// Every object read has its metadata, so it is read in one walk over its members, each taken by
// its name's length and bytes, where the description's reading gathers the members and then
// looks up each of its fourteen names. The outcome is the description's (it reads the members
// found): the last of a repeated member counts, null is absent, members it does not know are
// ignored, failures name the member.
void read_json(const JsonValue& v, ObjectMeta& m) {
    // A local static is initialised once, on the first read, even with several threads. The result
    // is kept, so if the orders differ, every later read throws as well.
    static const bool order_holds = meta_order_holds();
    if (!order_holds)
        throw json_io::DecodeError("", "ObjectMeta's reading from documents does not follow its description");
    const dom::element e = json_io::element_of(v);
    dom::object object;
    // Null is not an object either and is refused here, though a null member inside the object
    // counts as absent.
    if (e.get_object().get(object) != simdjson::SUCCESS)
        throw json_io::DecodeError("", std::string("expected an object, got ") + json_io::type_name(e));
    // The elements are copied here because field lasts for one turn of the loop only; the pointers
    // in at refer to these copies and must not outlive them.
    dom::element found[meta_members];
    const dom::element* at[meta_members] = {};
    for (dom::key_value_pair field : object) {
        const int which = meta_member(field.key);
        if (which < 0) continue;
        // A repeated name overwrites the same slot, while the pointer stays as it was. That is how
        // the last one wins.
        found[which] = field.value;
        at[which] = &found[which];
    }
    // Nothing is decoded until the walk is complete, so an earlier duplicate with a bad value does
    // no harm.
    MetaFound reader{at, v.options()};
    describe(reader, m);
}

// Compares the whole name exactly, with case. An absent list and an empty one both give false.
bool has_finalizer(const ObjectMeta& m, const std::string& name) {
    if (!m.finalizers) return false;
    for (const auto& f : *m.finalizers)
        if (f == name) return true;
    return false;
}

// --- core/v1 parts ------------------------------------------------------------------------

void to_json(nlohmann::json& j, const IntOrString& v) {
    // The alternative held decides the JSON type: the integer 8080 becomes a number, while the
    // text 8080 stays a string, so a value keeps its type through a round trip.
    if (const auto* i = std::get_if<std::int32_t>(&v.value))
        j = *i;
    else
        j = std::get<std::string>(v.value);
}

// Writes text directly, without building a JSON tree. It has to make the same choice as to_json,
// as both give the JSON form of the same value.
void write_json(std::string& out, const IntOrString& v) {
    if (const auto* i = std::get_if<std::int32_t>(&v.value))
        json_io::append_value(out, *i);
    else
        json_io::append_string(out, std::get<std::string>(v.value));
}

void from_json(const nlohmann::json& j, IntOrString& v) {
    // True for fractions as well, so read_integer decides what happens to a value such as 1.5 or
    // to one too large for 32 bits.
    if (j.is_number()) {
        std::int32_t n = 0;
        json_io::detail::read_integer(j, n);
        v.value = n;
    } else if (j.is_string()) {
        v.value = j.get<std::string>();
    } else {
        // The path is empty because a value does not know which member it sits in; a caller that
        // does can add the name with within, as read_meta_member does. Null, booleans, arrays and
        // objects end up here.
        throw json_io::DecodeError("", std::string("an int-or-string must be a number or a string, but is ") +
                                           j.type_name());
    }
}

void read_json(const JsonValue& v, IntOrString& out) {
    const auto e = json_io::element_of(v);
    std::string_view text;
    if (e.is_number()) {
        std::int32_t n = 0;
        json_io::detail::read_integer(e, n);
        out.value = n;
    } else if (e.get_string().get(text) == simdjson::SUCCESS) {
        // The explicit copy is needed because a string_view does not convert to std::string by
        // itself, and because text points into the document.
        out.value = std::string(text);
    } else {
        throw json_io::DecodeError("", std::string("an int-or-string must be a number or a string, but is ") +
                                           json_io::type_name(e));
    }
}

KUBE_DESCRIBE(ResourceRequirements) {
    io("limits", r.limits);
    io("requests", r.requests);
}
KUBE_DESCRIBE(SecretKeySelector) {
    io("name", r.name);
    io("key", r.key);
    io("optional", r.is_optional);
}
KUBE_DESCRIBE(ConfigMapKeySelector) {
    io("name", r.name);
    io("key", r.key);
    io("optional", r.is_optional);
}
KUBE_DESCRIBE(ObjectFieldSelector) {
    io("fieldPath", r.field_path);
    io("apiVersion", r.api_version);
}
KUBE_DESCRIBE(EnvVarSource) {
    // Kubernetes allows one source per variable. The description passes on whichever are set, so
    // keeping to one is up to whoever fills the record.
    io("secretKeyRef", r.secret_key_ref);
    io("configMapKeyRef", r.config_map_key_ref);
    io("fieldRef", r.field_ref);
}
KUBE_DESCRIBE(EnvVar) {
    io("name", r.name);
    io("value", r.value);
    io("valueFrom", r.value_from);
}
KUBE_DESCRIBE(ContainerPort) {
    io("name", r.name);
    io("containerPort", r.container_port);
    io("protocol", r.protocol);
}
KUBE_DESCRIBE(VolumeMount) {
    // Refers to a Volume of the same pod by its name, so the two have to match exactly.
    io("name", r.name);
    io("mountPath", r.mount_path);
    io("readOnly", r.read_only);
    io("subPath", r.sub_path);
}
KUBE_DESCRIBE(ExecAction) { io("command", r.command); }
KUBE_DESCRIBE(HttpGetAction) {
    io("path", r.path);
    // The API takes a port number or the name of a container port here.
    io("port", r.port);
    io("host", r.host);
    io("scheme", r.scheme);
}
KUBE_DESCRIBE(TcpSocketAction) {
    io("port", r.port);
    io("host", r.host);
}
KUBE_DESCRIBE(Probe) {
    // exec, httpGet and tcpSocket are alternatives, of which a probe uses one; the numbers after
    // them apply to whichever it is.
    io("exec", r.exec);
    io("httpGet", r.http_get);
    io("tcpSocket", r.tcp_socket);
    io("initialDelaySeconds", r.initial_delay_seconds);
    io("periodSeconds", r.period_seconds);
    io("timeoutSeconds", r.timeout_seconds);
    io("successThreshold", r.success_threshold);
    io("failureThreshold", r.failure_threshold);
}
KUBE_DESCRIBE(SeccompProfile) {
    io("type", r.type);
    io("localhostProfile", r.localhost_profile);
}
KUBE_DESCRIBE(Capabilities) {
    io("add", r.add);
    io("drop", r.drop);
}
KUBE_DESCRIBE(SecurityContext) {
    // These settings belong to one container. Where PodSecurityContext has the same member,
    // Kubernetes lets the container's value win.
    io("allowPrivilegeEscalation", r.allow_privilege_escalation);
    io("privileged", r.privileged);
    io("readOnlyRootFilesystem", r.read_only_root_filesystem);
    io("runAsNonRoot", r.run_as_non_root);
    io("runAsUser", r.run_as_user);
    io("runAsGroup", r.run_as_group);
    io("capabilities", r.capabilities);
    io("seccompProfile", r.seccomp_profile);
}
KUBE_DESCRIBE(Container) {
    io("name", r.name);
    io("image", r.image);
    io("imagePullPolicy", r.image_pull_policy);
    io("command", r.command);
    io("args", r.args);
    io("workingDir", r.working_dir);
    io("env", r.env);
    io("ports", r.ports);
    io("volumeMounts", r.volume_mounts);
    io("resources", r.resources);
    io("readinessProbe", r.readiness_probe);
    io("livenessProbe", r.liveness_probe);
    io("startupProbe", r.startup_probe);
    io("securityContext", r.security_context);
}
KUBE_DESCRIBE(KeyToPath) {
    io("key", r.key);
    io("path", r.path);
    // JSON has no octal numbers, so file mode 0644 travels as 420, which is 6*64 + 4*8 + 4. The
    // same goes for defaultMode below.
    io("mode", r.mode);
}
KUBE_DESCRIBE(ConfigMapVolumeSource) {
    io("name", r.name);
    io("items", r.items);
    io("defaultMode", r.default_mode);
    io("optional", r.is_optional);
}
KUBE_DESCRIBE(SecretVolumeSource) {
    // The API says secretName here but plain name for a ConfigMap volume, so the two descriptions
    // cannot share a line.
    io("secretName", r.secret_name);
    io("items", r.items);
    io("defaultMode", r.default_mode);
    io("optional", r.is_optional);
}
KUBE_DESCRIBE(PersistentVolumeClaimVolumeSource) {
    io("claimName", r.claim_name);
    io("readOnly", r.read_only);
}
KUBE_DESCRIBE(EmptyDirVolumeSource) {
    io("medium", r.medium);
    io("sizeLimit", r.size_limit);
}
KUBE_DESCRIBE(Volume) {
    // The name is what mounts refer to; the other members are alternative sources, of which a
    // volume has one.
    io("name", r.name);
    io("configMap", r.config_map);
    io("secret", r.secret);
    io("persistentVolumeClaim", r.persistent_volume_claim);
    io("emptyDir", r.empty_dir);
}
KUBE_DESCRIBE(PodSecurityContext) {
    io("fsGroup", r.fs_group);
    io("fsGroupChangePolicy", r.fs_group_change_policy);
    io("runAsUser", r.run_as_user);
    io("runAsGroup", r.run_as_group);
    io("runAsNonRoot", r.run_as_non_root);
    io("seccompProfile", r.seccomp_profile);
}
KUBE_DESCRIBE(PodSpec) {
    io("containers", r.containers);
    // Init containers have the same form as ordinary ones, but Kubernetes runs them to completion,
    // one after the other, before the containers start.
    io("initContainers", r.init_containers);
    io("volumes", r.volumes);
    io("securityContext", r.security_context);
    io("serviceAccountName", r.service_account_name);
    io("automountServiceAccountToken", r.automount_service_account_token);
    io("enableServiceLinks", r.enable_service_links);
    io("restartPolicy", r.restart_policy);
    io("terminationGracePeriodSeconds", r.termination_grace_period_seconds);
    io("nodeSelector", r.node_selector);
}
KUBE_DESCRIBE(PodTemplateSpec) {
    // A template is part of another object, so it has no apiVersion or kind, and its metadata is
    // read as a plain member.
    io("metadata", r.metadata);
    io("spec", r.spec);
}

KUBE_JSON_DEFINE(ResourceRequirements)
KUBE_JSON_DEFINE(SecretKeySelector)
KUBE_JSON_DEFINE(ConfigMapKeySelector)
KUBE_JSON_DEFINE(ObjectFieldSelector)
KUBE_JSON_DEFINE(EnvVarSource)
KUBE_JSON_DEFINE(EnvVar)
KUBE_JSON_DEFINE(ContainerPort)
KUBE_JSON_DEFINE(VolumeMount)
KUBE_JSON_DEFINE(ExecAction)
KUBE_JSON_DEFINE(HttpGetAction)
KUBE_JSON_DEFINE(TcpSocketAction)
KUBE_JSON_DEFINE(Probe)
KUBE_JSON_DEFINE(SeccompProfile)
KUBE_JSON_DEFINE(Capabilities)
KUBE_JSON_DEFINE(SecurityContext)
KUBE_JSON_DEFINE(Container)
KUBE_JSON_DEFINE(KeyToPath)
KUBE_JSON_DEFINE(ConfigMapVolumeSource)
KUBE_JSON_DEFINE(SecretVolumeSource)
KUBE_JSON_DEFINE(PersistentVolumeClaimVolumeSource)
KUBE_JSON_DEFINE(EmptyDirVolumeSource)
KUBE_JSON_DEFINE(Volume)
KUBE_JSON_DEFINE(PodSecurityContext)
KUBE_JSON_DEFINE(PodSpec)
KUBE_JSON_DEFINE(PodTemplateSpec)

// --- core/v1 kinds ------------------------------------------------------------------------

const Resource& Secret::resource() {
    // The empty group makes append_group_version choose /api/v1, so Secrets in namespace prod are
    // at /api/v1/namespaces/prod/secrets. The static is built on the first call and lives until
    // the program ends, so callers may keep the reference.
    static const Resource r{"", "v1", "Secret", "secrets", true};
    return r;
}
const Resource& ConfigMap::resource() {
    static const Resource r{"", "v1", "ConfigMap", "configmaps", true};
    return r;
}
const Resource& Service::resource() {
    static const Resource r{"", "v1", "Service", "services", true};
    return r;
}
const Resource& PersistentVolumeClaim::resource() {
    // The plural goes into the path as it stands; it is stated here and not derived from the kind,
    // so a typo would lead to a wrong address.
    static const Resource r{"", "v1", "PersistentVolumeClaim", "persistentvolumeclaims", true};
    return r;
}

KUBE_DESCRIBE(Secret) {
    // No field of the record is passed for these two: the texts are fixed here. They have to agree
    // with the version and kind in Secret::resource().
    io.constant("apiVersion", "v1");
    io.constant("kind", "Secret");
    io.defaulted("metadata", r.metadata);
    // The JSON holds base64 and the record holds the decoded bytes: aGk= is read as hi. Code that
    // fills data must not encode it beforehand.
    io.bytes("data", r.data);
    // Plain text, without base64. The API server merges it into data and does not return it, so a
    // Secret read from the server has its values in data.
    io("stringData", r.string_data);
    io("type", r.type);
    io("immutable", r.immutable);
}
KUBE_DESCRIBE(ConfigMap) {
    io.constant("apiVersion", "v1");
    io.constant("kind", "ConfigMap");
    io.defaulted("metadata", r.metadata);
    // The other way round from Secret: here data is plain text and binaryData is the base64
    // member.
    io("data", r.data);
    io.bytes("binaryData", r.binary_data);
    io("immutable", r.immutable);
}
KUBE_DESCRIBE(ServicePort) {
    io("name", r.name);
    io("port", r.port);
    // A number or the name of a container port. port is what clients of the Service connect to,
    // targetPort is where the traffic arrives in the pod.
    io("targetPort", r.target_port);
    io("protocol", r.protocol);
    io("appProtocol", r.app_protocol);
    io("nodePort", r.node_port);
}
KUBE_DESCRIBE(ServiceSpec) {
    io("type", r.type);
    // The API takes a bare map of labels here, without the matchLabels level that a Deployment's
    // selector has.
    io("selector", r.selector);
    io("ports", r.ports);
    // Not necessarily an address: the text None asks for a headless Service.
    io("clusterIP", r.cluster_ip);
    io("sessionAffinity", r.session_affinity);
}
KUBE_DESCRIBE(Service) {
    io.constant("apiVersion", "v1");
    io.constant("kind", "Service");
    io.defaulted("metadata", r.metadata);
    io("spec", r.spec);
    io("status", r.status);
}
KUBE_DESCRIBE(VolumeResourceRequirements) {
    io("limits", r.limits);
    io("requests", r.requests);
}
KUBE_DESCRIBE(PersistentVolumeClaimSpec) {
    // The modes asked for; the member of the same name in the status lists those the bound volume
    // really has.
    io("accessModes", r.access_modes);
    io("resources", r.resources);
    io("storageClassName", r.storage_class_name);
    io("volumeMode", r.volume_mode);
    io("volumeName", r.volume_name);
}
KUBE_DESCRIBE(PersistentVolumeClaimStatus) {
    io("phase", r.phase);
    io("accessModes", r.access_modes);
    io("capacity", r.capacity);
}
KUBE_DESCRIBE(PersistentVolumeClaim) {
    io.constant("apiVersion", "v1");
    io.constant("kind", "PersistentVolumeClaim");
    io.defaulted("metadata", r.metadata);
    io("spec", r.spec);
    io("status", r.status);
}

KUBE_JSON_DEFINE(Secret)
KUBE_JSON_DEFINE(ConfigMap)
KUBE_JSON_DEFINE(ServicePort)
KUBE_JSON_DEFINE(ServiceSpec)
KUBE_JSON_DEFINE(Service)
KUBE_JSON_DEFINE(VolumeResourceRequirements)
KUBE_JSON_DEFINE(PersistentVolumeClaimSpec)
KUBE_JSON_DEFINE(PersistentVolumeClaimStatus)
KUBE_JSON_DEFINE(PersistentVolumeClaim)

// --- apps/v1 ------------------------------------------------------------------------------

const Resource& Deployment::resource() {
    // A named group goes under /apis, so the path begins /apis/apps/v1.
    static const Resource r{"apps", "v1", "Deployment", "deployments", true};
    return r;
}

KUBE_DESCRIBE(LabelSelectorRequirement) {
    io("key", r.key);
    io("operator", r.operator_);
    io("values", r.values);
}
KUBE_DESCRIBE(LabelSelector) {
    // Both members apply together: an object has to satisfy the labels and every expression to be
    // selected.
    io("matchLabels", r.match_labels);
    io("matchExpressions", r.match_expressions);
}
KUBE_DESCRIBE(RollingUpdateDeployment) {
    // Either may be a count or a percentage in text, such as 25%, of the desired replicas.
    io("maxSurge", r.max_surge);
    io("maxUnavailable", r.max_unavailable);
}
KUBE_DESCRIBE(DeploymentStrategy) {
    io("type", r.type);
    io("rollingUpdate", r.rolling_update);
}
KUBE_DESCRIBE(DeploymentSpec) {
    io("replicas", r.replicas);
    // Must match the labels in the template's metadata, or the API server refuses the Deployment.
    io("selector", r.selector);
    io("template", r.template_);
    io("strategy", r.strategy);
    io("revisionHistoryLimit", r.revision_history_limit);
    io("minReadySeconds", r.min_ready_seconds);
    io("progressDeadlineSeconds", r.progress_deadline_seconds);
}
KUBE_DESCRIBE(DeploymentCondition) {
    io("type", r.type);
    // Text and not a boolean: the API uses True, False and Unknown.
    io("status", r.status);
    io("reason", r.reason);
    io("message", r.message);
    io("lastUpdateTime", r.last_update_time);
    io("lastTransitionTime", r.last_transition_time);
}
KUBE_DESCRIBE(DeploymentStatus) {
    // The generation that the rest of the status speaks of. While it is below metadata.generation,
    // the counts still describe an older spec.
    io("observedGeneration", r.observed_generation);
    io("replicas", r.replicas);
    io("updatedReplicas", r.updated_replicas);
    io("readyReplicas", r.ready_replicas);
    io("availableReplicas", r.available_replicas);
    io("unavailableReplicas", r.unavailable_replicas);
    io("conditions", r.conditions);
}
KUBE_DESCRIBE(Deployment) {
    // Group and version joined by a slash, where the core kinds have the version alone. It must
    // agree with Deployment::resource().
    io.constant("apiVersion", "apps/v1");
    io.constant("kind", "Deployment");
    io.defaulted("metadata", r.metadata);
    io("spec", r.spec);
    io("status", r.status);
}

KUBE_JSON_DEFINE(LabelSelectorRequirement)
KUBE_JSON_DEFINE(LabelSelector)
KUBE_JSON_DEFINE(RollingUpdateDeployment)
KUBE_JSON_DEFINE(DeploymentStrategy)
KUBE_JSON_DEFINE(DeploymentSpec)
KUBE_JSON_DEFINE(DeploymentCondition)
KUBE_JSON_DEFINE(DeploymentStatus)
KUBE_JSON_DEFINE(Deployment)

// --- cert-manager.io/v1 -------------------------------------------------------------------

const Resource& Certificate::resource() {
    // Dots and hyphens are unreserved, so the group goes into the path unchanged:
    // /apis/cert-manager.io/v1.
    static const Resource r{"cert-manager.io", "v1", "Certificate", "certificates", true};
    return r;
}

KUBE_DESCRIBE(CertificateIssuerRef) {
    io("name", r.name);
    io("kind", r.kind);
    io("group", r.group);
}
KUBE_DESCRIBE(CertificatePrivateKey) {
    io("algorithm", r.algorithm);
    io("size", r.size);
    io("encoding", r.encoding);
    io("rotationPolicy", r.rotation_policy);
}
KUBE_DESCRIBE(CertificateSecretTemplate) {
    io("labels", r.labels);
    io("annotations", r.annotations);
}
KUBE_DESCRIBE(CertificateSpec) {
    io("secretName", r.secret_name);
    io("dnsNames", r.dns_names);
    io("ipAddresses", r.ip_addresses);
    io("commonName", r.common_name);
    io("issuerRef", r.issuer_ref);
    // The API writes durations as text with units, such as 2160h for 90 days; renewBefore has the
    // same form and counts back from the expiry.
    io("duration", r.duration);
    io("renewBefore", r.renew_before);
    io("usages", r.usages);
    io("privateKey", r.private_key);
    io("secretTemplate", r.secret_template);
    // JSON names are matched with their case, so both capitals are needed.
    io("isCA", r.is_ca);
    io("revisionHistoryLimit", r.revision_history_limit);
}
KUBE_DESCRIBE(CertificateCondition) {
    io("type", r.type);
    io("status", r.status);
    io("reason", r.reason);
    io("message", r.message);
    io("lastTransitionTime", r.last_transition_time);
    // Here each condition has its own generation, where a Deployment has one for its whole status.
    io("observedGeneration", r.observed_generation);
}
KUBE_DESCRIBE(CertificateStatus) {
    io("conditions", r.conditions);
    io("notBefore", r.not_before);
    io("notAfter", r.not_after);
    io("renewalTime", r.renewal_time);
    io("revision", r.revision);
}
KUBE_DESCRIBE(Certificate) {
    io.constant("apiVersion", "cert-manager.io/v1");
    io.constant("kind", "Certificate");
    io.defaulted("metadata", r.metadata);
    io("spec", r.spec);
    io("status", r.status);
}

KUBE_JSON_DEFINE(CertificateIssuerRef)
KUBE_JSON_DEFINE(CertificatePrivateKey)
KUBE_JSON_DEFINE(CertificateSecretTemplate)
KUBE_JSON_DEFINE(CertificateSpec)
KUBE_JSON_DEFINE(CertificateCondition)
KUBE_JSON_DEFINE(CertificateStatus)
KUBE_JSON_DEFINE(Certificate)

// --- coordination.k8s.io/v1 ---------------------------------------------------------------

const Resource& Lease::resource() {
    static const Resource r{"coordination.k8s.io", "v1", "Lease", "leases", true};
    return r;
}

KUBE_DESCRIBE(LeaseSpec) {
    // The holder keeps the lease by moving renewTime forward. With a duration of 15 seconds,
    // others may take it over once 15 seconds have passed since the last renewal.
    io("holderIdentity", r.holder_identity);
    io("leaseDurationSeconds", r.lease_duration_seconds);
    io("acquireTime", r.acquire_time);
    io("renewTime", r.renew_time);
    io("leaseTransitions", r.lease_transitions);
}
KUBE_DESCRIBE(Lease) {
    io.constant("apiVersion", "coordination.k8s.io/v1");
    io.constant("kind", "Lease");
    io.defaulted("metadata", r.metadata);
    // A Lease has no status; the holder writes its state into the spec.
    io("spec", r.spec);
}

KUBE_JSON_DEFINE(LeaseSpec)
KUBE_JSON_DEFINE(Lease)

// --- meta/v1 Status -----------------------------------------------------------------------

KUBE_DESCRIBE(StatusCause) {
    io("reason", r.reason);
    io("message", r.message);
    io("field", r.field);
}
KUBE_DESCRIBE(StatusDetails) {
    io("name", r.name);
    io("group", r.group);
    io("kind", r.kind);
    io("uid", r.uid);
    io("causes", r.causes);
    io("retryAfterSeconds", r.retry_after_seconds);
}
KUBE_DESCRIBE(Status) {
    // The API server's answer to a failed request, among others. It is not a stored object, so no
    // metadata is described.
    io.constant("apiVersion", "v1");
    io.constant("kind", "Status");
    io("status", r.status);
    io("message", r.message);
    io("reason", r.reason);
    io("details", r.details);
    // The HTTP status code, such as 409 for a conflict; reason gives the same in a word that
    // programs can test.
    io("code", r.code);
}

KUBE_JSON_DEFINE(StatusCause)
KUBE_JSON_DEFINE(StatusDetails)
KUBE_JSON_DEFINE(Status)

// --- watch events -------------------------------------------------------------------------

std::optional<WatchEventType> parse_watch_event_type(std::string_view text) {
    // The match is exact, capitals included.
    if (text == "ADDED") return WatchEventType::added;
    if (text == "MODIFIED") return WatchEventType::modified;
    if (text == "DELETED") return WatchEventType::deleted;
    // Sent when the watch asked for allowWatchBookmarks; its object carries little more than a new
    // resourceVersion.
    if (text == "BOOKMARK") return WatchEventType::bookmark;
    // The object of this event is a Status and not the kind being watched, so the type has to be
    // known before the object is decoded.
    if (text == "ERROR") return WatchEventType::error;
    // An unknown type is no exception here; the caller decides what to do with the event.
    return std::nullopt;
}

std::string_view watch_event_type_name(WatchEventType type) {
    // The inverse of parse_watch_event_type, so a new type needs a line in both. Without a default
    // case, compilers can warn about an enumerator that is left out.
    switch (type) {
    case WatchEventType::added: return "ADDED";
    case WatchEventType::modified: return "MODIFIED";
    case WatchEventType::deleted: return "DELETED";
    case WatchEventType::bookmark: return "BOOKMARK";
    case WatchEventType::error: return "ERROR";
    }
    // Reached only by a value outside the enumerators, since each of the five returns above.
    return "ERROR";
}

}  // namespace kube
