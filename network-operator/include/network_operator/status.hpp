#pragma once
// The status document of a network: one Ready condition and the observed generation.

#include <string>

#include "network_operator/types.hpp"

namespace network_operator {

// As JSON text, exactly {"apiVersion": "irc.hosting.dev/v1alpha1", "kind": "ErgoNetwork", "status": ...}: no
// metadata, no spec. The condition is Ready True/Reconciled or False/Error with `message` and
// `now` as its time; observedGeneration is the network's generation, left out when it has none.
std::string status_patch(const ErgoNetwork& network, bool ready, const std::string& message,
                         const std::string& now);

// The current UTC time in RFC 3339 with seconds: 2026-01-02T03:04:05Z. Taken anew on every call.
std::string now_rfc3339();

}  // namespace network_operator
