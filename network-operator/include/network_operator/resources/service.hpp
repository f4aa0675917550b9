#pragma once
// The Service "<name>": one TCP port per distinct listener port, named as the container port
// ("ircs-6697", "irc-6667"), in front of the network's pod.

#include "kube/core/core_v1.hpp"
#include "network_operator/types.hpp"

namespace network_operator::resources {

kube::Service build_service(const ErgoNetwork& network);

}  // namespace network_operator::resources
