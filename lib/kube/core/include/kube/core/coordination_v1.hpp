/*
 * Models a Lease as a plain value whose spec may be missing, so a reader must test for it before
 * looking at the holder or the times.
 */
#pragma once
// coordination.k8s.io/v1 Lease, the record of leader election.

#include <cstdint>
#include <optional>
#include <string>

#include "kube/core/json_io.hpp"
#include "kube/core/meta.hpp"
#include "kube/core/resource.hpp"

namespace kube {

struct LeaseSpec {
    std::optional<std::string> holder_identity{};
    std::optional<std::int32_t> lease_duration_seconds{};
    // Kept as text, so equality compares spelling: a time ending 05Z differs from one ending
    // 05.000000Z.
    std::optional<std::string> acquire_time{};  // MicroTime: 2026-01-02T03:04:05.000000Z
    std::optional<std::string> renew_time{};    // MicroTime
    std::optional<std::int32_t> lease_transitions{};
    bool operator==(const LeaseSpec&) const = default;
};

struct Lease {
    ObjectMeta metadata{};
    std::optional<LeaseSpec> spec{};

    static const Resource& resource();
    bool operator==(const Lease&) const = default;
};

KUBE_JSON_DECLARE(LeaseSpec);
KUBE_JSON_DECLARE(Lease);

}  // namespace kube
