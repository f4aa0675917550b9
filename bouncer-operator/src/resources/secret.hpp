#pragma once
// The bouncer's database Secret, "<name>-db": what the bouncer (and anyone the platform team
// grants it to) needs to reach the tenant database. The password is read back from it on every
// reconcile; the Deployment hands it to soju as PGPASSWORD.

#include <string>

#include "kube/core/core_v1.hpp"
#include "settings.hpp"
#include "types.hpp"

namespace bouncer::resources {

// Keys: "password", "uri" (the tenant URI), "host", "port", "user", "database".
kube::Secret build_db_secret(const SojuBouncer& bouncer, const std::string& tenant_uri, const std::string& password,
                             const Settings& settings);

std::string db_secret_name(const SojuBouncer& bouncer);

}  // namespace bouncer::resources
