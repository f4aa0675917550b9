/*
 * Models a Deployment as plain value types shaped like its JSON, with the conversions declared at
 * the end. A Deployment joins its metadata to the wanted state in spec and the reported state in
 * status. Optional members keep "absent" distinct from zero or empty. Comparison is memberwise, so
 * two Deployments that differ only in status are unequal.
 */
#pragma once
// apps/v1 Deployment: enough of it for the operators' server deployments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kube/core/core_v1.hpp"

namespace kube {

struct LabelSelectorRequirement {
    std::string key{};
    std::string operator_{};  // JSON "operator": "In" | "NotIn" | "Exists" | "DoesNotExist"
    std::optional<std::vector<std::string>> values{};
    bool operator==(const LabelSelectorRequirement&) const = default;
};

// Kubernetes requires a pod to satisfy match_labels and every entry of match_expressions together.
struct LabelSelector {
    std::optional<StringMap> match_labels{};
    std::optional<std::vector<LabelSelectorRequirement>> match_expressions{};
    bool operator==(const LabelSelector&) const = default;
};

// Each limit is a count or a percentage of the replicas. With 10 replicas and "25%", Kubernetes
// rounds the surge up to 3 and the unavailable pods down to 2.
struct RollingUpdateDeployment {
    std::optional<IntOrString> max_surge{};
    std::optional<IntOrString> max_unavailable{};
    bool operator==(const RollingUpdateDeployment&) const = default;
};

struct DeploymentStrategy {
    std::optional<std::string> type{};  // "Recreate" | "RollingUpdate"
    std::optional<RollingUpdateDeployment> rolling_update{};
    bool operator==(const DeploymentStrategy&) const = default;
};

struct DeploymentSpec {
    // Absent and 0 differ: Kubernetes defaults an absent count to 1, while 0 runs no pods.
    std::optional<std::int32_t> replicas{};
    // Must match the labels in template_, or the API server rejects the Deployment.
    LabelSelector selector{};
    PodTemplateSpec template_{};  // JSON "template"
    std::optional<DeploymentStrategy> strategy{};
    std::optional<std::int32_t> revision_history_limit{};
    std::optional<std::int32_t> min_ready_seconds{};
    std::optional<std::int32_t> progress_deadline_seconds{};
    bool operator==(const DeploymentSpec&) const = default;
};

struct DeploymentCondition {
    std::string type{};
    std::string status{};
    std::optional<std::string> reason{};
    std::optional<std::string> message{};
    std::optional<std::string> last_update_time{};
    std::optional<std::string> last_transition_time{};
    bool operator==(const DeploymentCondition&) const = default;
};

struct DeploymentStatus {
    // While this is below metadata.generation, the status still describes an older spec.
    std::optional<std::int64_t> observed_generation{};
    std::optional<std::int32_t> replicas{};
    std::optional<std::int32_t> updated_replicas{};
    std::optional<std::int32_t> ready_replicas{};
    std::optional<std::int32_t> available_replicas{};
    std::optional<std::int32_t> unavailable_replicas{};
    std::optional<std::vector<DeploymentCondition>> conditions{};
    bool operator==(const DeploymentStatus&) const = default;
};

struct Deployment {
    ObjectMeta metadata{};
    std::optional<DeploymentSpec> spec{};
    std::optional<DeploymentStatus> status{};

    static const Resource& resource();
    bool operator==(const Deployment&) const = default;
};

KUBE_JSON_DECLARE(LabelSelectorRequirement);
KUBE_JSON_DECLARE(LabelSelector);
KUBE_JSON_DECLARE(RollingUpdateDeployment);
KUBE_JSON_DECLARE(DeploymentStrategy);
KUBE_JSON_DECLARE(DeploymentSpec);
KUBE_JSON_DECLARE(DeploymentCondition);
KUBE_JSON_DECLARE(DeploymentStatus);
KUBE_JSON_DECLARE(Deployment);

}  // namespace kube
