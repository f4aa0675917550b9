#pragma once
// What every reconcile of the network operator shares: built once at start-up, then only read.

#include "kube/client/client.hpp"
#include "network_operator/settings.hpp"

namespace network_operator {

struct Context {
    // The one cluster client; every handle of a pass is made from a copy of it.
    kube::Client client;
    // Image and user the builders put into the Deployment.
    Settings settings;
};

}  // namespace network_operator
