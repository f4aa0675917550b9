#pragma once
// The bouncer's Deployment, "<name>": one replica of the soju image reading the mounted
// ConfigMap, with the certificate Secret mounted when the bouncer serves TLS, PGPASSWORD from the
// database Secret, one port per listener, TCP probes on the first listener, the resource requests
// and limits of `spec.resources`, and a restricted security context (non-root, no privilege
// escalation, read-only root file system, every capability dropped, the runtime's default seccomp
// profile). `config_hash` goes into the pod template as the annotation
// "irc.hosting.dev/config-hash", so a new configuration text rolls the pods.

#include <string>

#include "kube/core/apps_v1.hpp"
#include "settings.hpp"
#include "types.hpp"

namespace bouncer::resources {

kube::Deployment build_deployment(const SojuBouncer& bouncer, const std::string& config_hash,
                                  const Settings& settings);

}  // namespace bouncer::resources
