#pragma once
// The network's storage claim "<name>-data": Ergo's datastore (accounts, channels, the cloak
// secret) lives on it.
//
// The claim is created once and never written again, and it carries no owner reference: it must
// outlive a deleted and recreated ErgoNetwork of the same name.

#include "kube/core/core_v1.hpp"
#include "network_operator/types.hpp"

namespace network_operator::resources {

// ReadWriteOnce, `spec.storage.size` or 1Gi, the storage class when one is given.
kube::PersistentVolumeClaim build_pvc(const ErgoNetwork& network);

}  // namespace network_operator::resources
