/*
 * Assembles the Deployment from the inside out: first the soju container, then the pod with its
 * volumes, then the template metadata and the Deployment around them. The pieces refer to each
 * other by name, so volume names, Secret keys and labels set in one place must match those set in
 * another. Names owned by other builders come from their functions, such as configmap_name and
 * db_secret_name, rather than being spelled again here.
 */
#include "resources/deployment.hpp"

#include "constants.hpp"
#include "resources/common.hpp"
#include "resources/configmap.hpp"
#include "resources/secret.hpp"

namespace bouncer::resources {

namespace {

// An absent list stays absent, while a present one with neither cpu nor memory becomes an empty
// list. Quantities are passed on as given, without parsing.
std::optional<kube::ResourceList> resource_list(const std::optional<ResourceList>& in) {
    if (!in) return std::nullopt;
    kube::ResourceList out;
    if (in->cpu) out.emplace("cpu", *in->cpu);
    if (in->memory) out.emplace("memory", *in->memory);
    return out;
}

kube::Probe tcp_probe(std::int32_t port, std::int32_t initial_delay, std::int32_t period) {
    kube::Probe p;
    p.tcp_socket = kube::TcpSocketAction{kube::IntOrString(port), std::nullopt};
    p.initial_delay_seconds = initial_delay;
    p.period_seconds = period;
    return p;
}

kube::SeccompProfile runtime_default() { return kube::SeccompProfile{"RuntimeDefault", std::nullopt}; }

}  // namespace

kube::Deployment build_deployment(const SojuBouncer& bouncer, const std::string& config_hash,
                                  const Settings& settings) {
    const std::string name = bouncer.metadata.name.value_or("");
    // Decides both the tls mount and the tls volume below. They must come and go together, since
    // Kubernetes rejects a mount that names no volume.
    const bool tls = uses_certificate(bouncer);
    const auto eps = endpoints(bouncer);

    kube::Container c;
    c.name = "soju";
    c.image = settings.soju_image;
    c.command = std::vector<std::string>{settings.soju_command};
    c.args = std::vector<std::string>{"-config", std::string(CONFIG_PATH)};
    kube::EnvVar pgpassword;
    pgpassword.name = "PGPASSWORD";
    pgpassword.value_from = kube::EnvVarSource{};
    // The key must be the one build_db_secret writes. Reading it by reference keeps the password
    // itself out of the Deployment.
    pgpassword.value_from->secret_key_ref = kube::SecretKeySelector{db_secret_name(bouncer), "password", std::nullopt};
    c.env = std::vector<kube::EnvVar>{std::move(pgpassword)};
    std::vector<kube::ContainerPort> ports;
    for (const auto& e : eps) ports.push_back(kube::ContainerPort{e.name, e.port, "TCP"});
    c.ports = std::move(ports);
    // Each mount name must equal the name of a volume added to the pod below. The root file system
    // is read-only, so /tmp is mounted from an emptyDir to give the process a place to write.
    std::vector<kube::VolumeMount> mounts{
        kube::VolumeMount{"config", std::string(CONFIG_DIR), true, std::nullopt},
        kube::VolumeMount{"tmp", "/tmp", std::nullopt, std::nullopt},
    };
    if (tls) mounts.push_back(kube::VolumeMount{"tls", std::string(TLS_DIR), true, std::nullopt});
    c.volume_mounts = std::move(mounts);
    if (bouncer.spec.resources) {
        kube::ResourceRequirements r;
        r.requests = resource_list(bouncer.spec.resources->requests);
        r.limits = resource_list(bouncer.spec.resources->limits);
        c.resources = std::move(r);
    }
    // Without listeners there is no port to probe, and front() on an empty vector would be
    // undefined behaviour.
    if (!eps.empty()) {
        c.readiness_probe = tcp_probe(eps.front().port, 2, 10);
        // Liveness starts later and runs less often than readiness (10 s and 20 s against 2 s and
        // 10 s), because its failure restarts the container, while a readiness failure only takes
        // the pod out of the Service.
        c.liveness_probe = tcp_probe(eps.front().port, 10, 20);
    }
    kube::SecurityContext sc;
    sc.allow_privilege_escalation = false;
    sc.privileged = false;
    sc.read_only_root_filesystem = true;
    sc.run_as_non_root = true;
    sc.run_as_user = settings.run_as_user;
    sc.run_as_group = settings.run_as_group;
    // The first member lists capabilities to add, the second those to drop.
    sc.capabilities = kube::Capabilities{std::nullopt, std::vector<std::string>{"ALL"}};
    sc.seccomp_profile = runtime_default();
    c.security_context = std::move(sc);

    kube::PodSpec pod;
    pod.containers = {std::move(c)};
    kube::Volume config;
    config.name = "config";
    config.config_map = kube::ConfigMapVolumeSource{};
    config.config_map->name = configmap_name(bouncer);
    // Projects the ConfigMap entry to a file called config inside CONFIG_DIR, which is where
    // CONFIG_PATH has to point.
    config.config_map->items = std::vector<kube::KeyToPath>{{std::string(CONFIG_KEY), "config", std::nullopt}};
    kube::Volume tmp;
    tmp.name = "tmp";
    tmp.empty_dir = kube::EmptyDirVolumeSource{};
    std::vector<kube::Volume> volumes{std::move(config), std::move(tmp)};
    if (tls) {
        kube::Volume cert;
        cert.name = "tls";
        cert.secret = kube::SecretVolumeSource{};
        cert.secret->secret_name = certificate_secret_name(bouncer);
        volumes.push_back(std::move(cert));
    }
    pod.volumes = std::move(volumes);
    kube::PodSecurityContext psc;
    psc.run_as_non_root = true;
    psc.run_as_user = settings.run_as_user;
    psc.run_as_group = settings.run_as_group;
    psc.seccomp_profile = runtime_default();
    pod.security_context = std::move(psc);
    pod.automount_service_account_token = false;
    pod.enable_service_links = false;

    kube::ObjectMeta template_meta;
    template_meta.labels = selector_labels(bouncer);
    // The hash sits on the pod template and not on the Deployment's own metadata, because only a
    // template change starts a roll-out.
    template_meta.annotations = kube::StringMap{{std::string(CONFIG_HASH_ANNOTATION), config_hash}};

    kube::Deployment d;
    d.metadata = owned_metadata(bouncer, name);
    kube::DeploymentSpec spec;
    spec.replicas = 1;
    // Must match the template labels above or the API server rejects the object. The selector of
    // an existing apps/v1 Deployment is immutable, so changing selector_labels would break updates
    // of deployed bouncers.
    spec.selector.match_labels = selector_labels(bouncer);
    spec.template_.metadata = std::move(template_meta);
    spec.template_.spec = std::move(pod);
    // One soju per tenant database: never two at once during a roll-out.
    spec.strategy = kube::DeploymentStrategy{"Recreate", std::nullopt};
    d.spec = std::move(spec);
    return d;
}

}  // namespace bouncer::resources
