/*
 * Turns an ErgoNetwork and the operator's settings into the Deployment that runs its server: one
 * pod with one container, its mounts, probes and security settings. Credentials never appear in
 * the object as values; environment variables point at secret keys, and later variables embed the
 * earlier ones through Kubernetes' $(NAME) expansion. Names tie the parts together: mounts refer
 * to volumes, probes to container ports, and the claim and config map names have to match the
 * objects built for the same network. Everything is computed from the arguments, with no state
 * kept between calls.
 */
#include "network_operator/resources/deployment.hpp"

#include "kube/core/json_io.hpp"

#include <nlohmann/json.hpp>

#include "network_operator/constants.hpp"
#include "network_operator/resources/certificate.hpp"
#include "network_operator/resources/common.hpp"
#include "network_operator/resources/configmap.hpp"

namespace network_operator::resources {
namespace {

// Builds a variable whose value the kubelet reads from the secret when the container starts, so
// the object carries only the secret's name and key.
kube::EnvVar from_secret(std::string_view name, const std::string& secret, std::string_view key) {
    kube::EnvVar e;
    e.name = std::string(name);
    e.value_from = kube::EnvVarSource{};
    e.value_from->secret_key_ref = kube::SecretKeySelector{.name = secret, .key = std::string(key), .is_optional = {}};
    return e;
}

kube::EnvVar literal(std::string_view name, std::string value) {
    kube::EnvVar e;
    e.name = std::string(name);
    e.value = std::move(value);
    return e;
}

// Each credential needs both its section in the spec and a flag in found saying that its secret
// was located; otherwise its variables are left out. Order matters: Kubernetes expands $(NAME)
// only from variables defined earlier in the list, so the secret-backed variable goes in before
// the one quoting it. Swapped, the literal text $(NAME) would reach the server.
std::vector<kube::EnvVar> credential_env(const ErgoNetwork& network, FoundCredentials found) {
    std::vector<kube::EnvVar> env;
    if (found.oper_hash && network.spec.oper_credentials) {
        const auto& oper = *network.spec.oper_credentials;
        env.push_back(from_secret(ENV_OPER_HASH, oper.secret_name, OPER_HASH_KEY));
        // {"<oper>":{"class":"<class>","password":"$(<hash variable>)"}}, written as text.
        std::string opers = "{";
        kube::json_io::append_string(opers, OPER_NAME);
        opers += ":{\"class\":";
        kube::json_io::append_string(opers, oper.class_name ? std::string_view(*oper.class_name) : DEFAULT_OPER_CLASS);
        opers += ",\"password\":";
        kube::json_io::append_string(opers, "$(" + std::string(ENV_OPER_HASH) + ")");
        opers += "}}";
        env.push_back(literal(ENV_OPERS, std::move(opers)));
    }
    if (found.oauth2_secret && network.spec.oauth2) {
        env.push_back(from_secret(ENV_OAUTH2_SECRET, network.spec.oauth2->secret_ref, OAUTH2_SECRET_KEY));
        // The added quotes make the expanded value a quoted string: a secret holding abc arrives
        // as "abc", quotes included. The expansion is plain text substitution and escapes nothing.
        env.push_back(literal(ENV_OAUTH2_OVERRIDE, "\"$(" + std::string(ENV_OAUTH2_SECRET) + ")\""));
    }
    return env;
}

// An absent input stays absent, while a present one with neither quantity gives an empty list.
// Only quantities that were set become entries, so no blank cpu or memory is sent.
std::optional<kube::ResourceList> resource_list(const std::optional<ResourceList>& given) {
    if (!given) return std::nullopt;
    kube::ResourceList out;
    if (given->cpu) out["cpu"] = *given->cpu;
    if (given->memory) out["memory"] = *given->memory;
    return out;
}

// The port is given by name, so it has to equal the name of one of the container's ports.
kube::Probe tcp_probe(const std::string& port, std::int32_t period, std::int32_t failures) {
    kube::Probe p;
    p.tcp_socket = kube::TcpSocketAction{.port = kube::IntOrString(port), .host = std::nullopt};
    p.period_seconds = period;
    p.timeout_seconds = 3;
    p.failure_threshold = failures;
    return p;
}

}  // namespace

// True when the value can stand between double quotes unescaped and unchanged: it returns false on
// a quote, a backslash, an ASCII control, DEL, a C1 control or U+FFFD. For example C2 85 is
// refused, while C3 A9 (é) passes. An empty value passes.
bool survives_override(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
        // C1 controls are U+0080..U+009F: C2 80 .. C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < value.size()) {
            const auto n = static_cast<unsigned char>(value[i + 1]);
            if (n >= 0x80 && n <= 0x9f) return false;
        }
        // substr shortens itself near the end of the value, so this comparison needs no length
        // check of its own.
        if (value.substr(i, 3) == "\xEF\xBF\xBD") return false;
    }
    return true;
}

// Assembles the object from the inside out: container, volumes, pod, then Deployment. Finished
// parts are moved into the next one, so c, volumes and pod must not be read after their move.
kube::Deployment build_deployment(const ErgoNetwork& network, const Settings& settings, FoundCredentials found) {
    const std::string name = network_name(network);
    const auto ports = listen_ports(network);

    kube::Container c;
    c.name = "ergo";
    c.image = settings.ergo_image;
    c.image_pull_policy = "IfNotPresent";
    c.command = std::vector<std::string>{"/ircd-bin/ergo", "run", "--conf", std::string(CONFIG_PATH)};
    c.working_dir = std::string(DATA_DIR);
    // With no credentials the env member stays unset instead of becoming an empty list.
    if (auto env = credential_env(network, found); !env.empty()) c.env = std::move(env);
    std::vector<kube::ContainerPort> container_ports;
    for (const auto& p : ports)
        container_ports.push_back(kube::ContainerPort{.name = p.name, .container_port = p.port, .protocol = "TCP"});
    c.ports = std::move(container_ports);
    std::vector<kube::VolumeMount> mounts{
        {.name = "config", .mount_path = std::string(CONFIG_DIR), .read_only = true, .sub_path = {}},
        {.name = "data", .mount_path = std::string(DATA_DIR), .read_only = {}, .sub_path = {}},
        {.name = "tmp", .mount_path = "/tmp", .read_only = {}, .sub_path = {}},
    };
    // This condition has to stay the same as the one that adds the tls volume below: a mount
    // naming a volume the pod lacks is rejected by the API server.
    if (network.spec.tls)
        mounts.push_back({.name = "tls", .mount_path = std::string(TLS_DIR), .read_only = true, .sub_path = {}});
    c.volume_mounts = std::move(mounts);
    if (const auto& r = network.spec.resources) {
        kube::ResourceRequirements req;
        req.requests = resource_list(r->requests);
        req.limits = resource_list(r->limits);
        c.resources = std::move(req);
    }
    // All three probes use the first listener's port, so without listeners there are none. Startup
    // allows 60 failures 2 seconds apart, about 120 seconds; after that, liveness restarts the
    // container after 3 failures 20 seconds apart, and readiness takes it out of service after 3
    // failures 10 seconds apart.
    if (!ports.empty()) {
        // Ergo opens its listeners once the datastore is loaded; an upgrade of a large one may
        // take a while, which the startup probe allows for before liveness counts.
        c.startup_probe = tcp_probe(ports.front().name, 2, 60);
        c.readiness_probe = tcp_probe(ports.front().name, 10, 3);
        c.liveness_probe = tcp_probe(ports.front().name, 20, 3);
    }
    // With a read-only root filesystem the server can write only to the data and tmp mounts, so a
    // new writable path needs a mount of its own.
    c.security_context = kube::SecurityContext{
        .allow_privilege_escalation = false,
        .privileged = false,
        .read_only_root_filesystem = true,
        .run_as_non_root = true,
        .run_as_user = settings.run_as_user,
        .run_as_group = settings.run_as_group,
        .capabilities = kube::Capabilities{.add = {}, .drop = std::vector<std::string>{"ALL"}},
        .seccomp_profile = kube::SeccompProfile{.type = "RuntimeDefault", .localhost_profile = {}},
    };

    std::vector<kube::Volume> volumes;
    {
        kube::Volume v;
        v.name = "config";
        v.config_map = kube::ConfigMapVolumeSource{
            .name = config_map_name(network),
            .items = std::vector<kube::KeyToPath>{{std::string(CONFIG_KEY), std::string(CONFIG_KEY), {}}},
            .default_mode = {},
            .is_optional = {}};
        volumes.push_back(std::move(v));
    }
    {
        // The claim name is the network name plus PVC_SUFFIX, the same expression build_pvc uses.
        // If the two differ, the pod waits for a claim that does not exist.
        kube::Volume v;
        v.name = "data";
        v.persistent_volume_claim =
            kube::PersistentVolumeClaimVolumeSource{.claim_name = name + std::string(PVC_SUFFIX), .read_only = {}};
        volumes.push_back(std::move(v));
    }
    {
        kube::Volume v;
        v.name = "tmp";
        v.empty_dir = kube::EmptyDirVolumeSource{.medium = {}, .size_limit = "64Mi"};
        volumes.push_back(std::move(v));
    }
    if (network.spec.tls) {
        kube::Volume v;
        v.name = "tls";
        // Readable by the pod's group only: the key is the server's identity.
        v.secret = kube::SecretVolumeSource{
            .secret_name = tls_secret_name(network), .items = {}, .default_mode = 0440, .is_optional = {}};
        volumes.push_back(std::move(v));
    }

    kube::PodSpec pod;
    pod.containers = {std::move(c)};
    pod.volumes = std::move(volumes);
    // The group given as fs_group is also the one the process runs as, which is what lets it read
    // the secret files of mode 0440. OnRootMismatch skips the recursive ownership change when the
    // volume's root already matches, which shortens starts on large volumes.
    pod.security_context = kube::PodSecurityContext{
        .fs_group = settings.run_as_group,
        .fs_group_change_policy = "OnRootMismatch",
        .run_as_user = settings.run_as_user,
        .run_as_group = settings.run_as_group,
        .run_as_non_root = true,
        .seccomp_profile = kube::SeccompProfile{.type = "RuntimeDefault", .localhost_profile = {}},
    };
    // The pod gets no API token and no environment variables describing other services.
    pod.automount_service_account_token = false;
    pod.enable_service_links = false;

    kube::Deployment d;
    d.metadata = object_meta(network, name, true);
    kube::DeploymentSpec spec;
    spec.replicas = 1;
    // The selector has to match the template's labels set below, or the API server refuses the
    // Deployment. It is also immutable after creation, so selector_labels must give the same
    // result for a network over time.
    spec.selector.match_labels = selector_labels(network);
    // Recreate stops the old pod before starting the new one, so two servers never share the data
    // volume during a rollout; the price is a short outage.
    spec.strategy = kube::DeploymentStrategy{.type = "Recreate", .rolling_update = {}};
    spec.revision_history_limit = 3;
    spec.template_.metadata = kube::ObjectMeta{};
    spec.template_.metadata->labels = labels(network);
    spec.template_.spec = std::move(pod);
    d.spec = std::move(spec);
    return d;
}

}  // namespace network_operator::resources
