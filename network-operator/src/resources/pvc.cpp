/*
 * Builds the claim for the network's data volume, with the requested size or 1Gi when the spec has
 * no storage section. The Deployment mounts it by the same derived name.
 */
#include "network_operator/resources/pvc.hpp"

#include "network_operator/constants.hpp"
#include "network_operator/resources/common.hpp"

namespace network_operator::resources {

kube::PersistentVolumeClaim build_pvc(const ErgoNetwork& network) {
    const auto& storage = network.spec.storage;
    kube::PersistentVolumeClaim pvc;
    pvc.metadata = object_meta(network, network_name(network) + std::string(PVC_SUFFIX), false);
    kube::PersistentVolumeClaimSpec spec;
    spec.access_modes = std::vector<std::string>{"ReadWriteOnce"};
    spec.resources = kube::VolumeResourceRequirements{
        .limits = std::nullopt,
        .requests = kube::ResourceList{{"storage", storage ? storage->size : std::string("1Gi")}},
    };
    // Without a storage section the class stays unset, which leaves the choice to the cluster's
    // default storage class.
    if (storage) spec.storage_class_name = storage->storage_class_name;
    pvc.spec = std::move(spec);
    return pvc;
}

}  // namespace network_operator::resources
