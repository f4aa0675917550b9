#pragma once
// The state every reconcile of the operator shares: built once at start-up, then only read. The
// controller runtime hands it to each pass as a shared handle.

#include <cstdint>
#include <memory>
#include <string>

#include "kube/client/client.hpp"
#include "settings.hpp"

namespace pg {
class Pool;
}

namespace bouncer {

struct Context {
    // The operator's one client; every handle for a kind and namespace is made from a copy.
    kube::Client client;
    // The shared PostgreSQL server, as written into each tenant's connection address.
    std::string db_host;
    std::uint16_t db_port = 5432;
    // Admin connections to that server, one taken per provisioning or cleanup.
    std::shared_ptr<pg::Pool> db_pool;
    // What the builders need beyond the bouncer (image, command, user, tenant sslmode).
    Settings settings;
};

}  // namespace bouncer
