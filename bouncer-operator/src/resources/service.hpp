#pragma once
// The bouncer's Service, "<name>": one named TCP port per listener, to the pod port of the same
// name.

#include "kube/core/core_v1.hpp"
#include "types.hpp"

namespace bouncer::resources {

kube::Service build_service(const SojuBouncer& bouncer);

}  // namespace bouncer::resources
