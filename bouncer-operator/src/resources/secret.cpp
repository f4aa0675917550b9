/*
 * Builds the Secret that holds the tenant database credentials, both as a complete URI and as
 * separate fields.
 */
#include "resources/secret.hpp"

#include "db.hpp"
#include "resources/common.hpp"

namespace bouncer::resources {

std::string db_secret_name(const SojuBouncer& bouncer) { return bouncer.metadata.name.value_or("") + "-db"; }

kube::Secret build_db_secret(const SojuBouncer& bouncer, const std::string& tenant_uri, const std::string& password,
                             const Settings& settings) {
    // The same derivation as in build_soju_config, so the role and database stored here agree with
    // those soju is configured to use.
    const std::string id = db::tenant_identifier(bouncer.metadata.name.value_or(""));
    kube::Secret s;
    s.metadata = owned_metadata(bouncer, db_secret_name(bouncer));
    s.type = "Opaque";
    s.data = std::map<std::string, std::string>{
        {"password", password},
        {"uri", tenant_uri},
        {"host", settings.db_host},
        {"port", std::to_string(settings.db_port)},
        {"user", id},
        {"database", id},
    };
    return s;
}

}  // namespace bouncer::resources
