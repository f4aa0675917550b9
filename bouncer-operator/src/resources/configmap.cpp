/*
 * Builds soju's configuration text from the bouncer resource, the tenant URI and the operator's
 * settings, and wraps it in a ConfigMap. build_configmap calls build_soju_config, which appends
 * one scfg line after another. The database source passes through two layers of quoting:
 * conninfo_value quotes each value for libpq, then scfg::directive quotes the whole string as a
 * single word.
 */
#include "resources/configmap.hpp"

#include "constants.hpp"
#include "db.hpp"
#include "hash.hpp"
#include "resources/common.hpp"
#include "scfg.hpp"

namespace bouncer::resources {

namespace {

// A value of a libpq key=value connection string.
std::string conninfo_value(std::string_view v) {
    // An empty value must be quoted too, because libpq needs '' to see an empty value after the
    // equals sign.
    bool plain = !v.empty();
    for (char c : v)
        if (c == ' ' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20) plain = false;
    if (plain) return std::string(v);
    std::string out = "'";
    for (char c : v) {
        // Inside the quotes libpq takes a backslash as the escape, so it's becomes 'it\'s'.
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace

std::string configmap_name(const SojuBouncer& bouncer) { return bouncer.metadata.name.value_or("") + "-config"; }

std::string listen_uri(const Listener& l) {
    std::string scheme = l.websocket ? (l.tls ? "wss://" : "ws+insecure://") : (l.tls ? "ircs://" : "irc+insecure://");
    return scheme + l.address;
}

std::string build_soju_config(const SojuBouncer& bouncer, const std::string& tenant_uri,
                              const std::optional<std::string>& auth_url, const Settings& settings) {
    const std::string name = bouncer.metadata.name.value_or("");
    const std::string id = db::tenant_identifier(name);
    std::string out;
    out += scfg::comment("soju configuration of " + bouncer.metadata.namespace_.value_or("default") + "/" + name +
                         ", written by " + std::string(FIELD_MANAGER));
    // A URI that yields no password still gets this line, with the digest of an empty string.
    out += scfg::comment("tenant password sha256:" + sha256_hex(db::tenant_uri_password(tenant_uri).value_or(""), 16));
    out += scfg::directive("hostname", {bouncer.spec.hostname});
    if (bouncer.spec.title) out += scfg::directive("title", {*bouncer.spec.title});
    for (const auto& l : bouncer.spec.listeners) out += scfg::directive("listen", {listen_uri(l)});
    if (uses_certificate(bouncer)) out += scfg::directive("tls", {TLS_CERT_PATH, TLS_KEY_PATH});
    // The tenant identifier serves as both role and database name. The spaces between the pairs
    // make scfg quote the whole string.
    std::string source = "host=" + conninfo_value(settings.db_host) + " port=" + std::to_string(settings.db_port) +
                         " user=" + conninfo_value(id) + " dbname=" + conninfo_value(id) +
                         " sslmode=" + conninfo_value(settings.tenant_sslmode);
    out += scfg::directive("db", {"postgres", source});
    out += scfg::directive("message-store", {"db"});
    // Both directives depend on the URL: without one, neither the OAuth2 check nor user creation
    // on login is configured.
    if (auth_url) {
        out += scfg::directive("auth", {"oauth2", *auth_url});
        out += scfg::directive("enable-user-on-auth", {"true"});
    }
    return out;
}

kube::ConfigMap build_configmap(const SojuBouncer& bouncer, const std::string& tenant_uri,
                                const std::optional<std::string>& auth_url, const Settings& settings) {
    kube::ConfigMap c;
    c.metadata = owned_metadata(bouncer, configmap_name(bouncer));
    c.data = kube::StringMap{{std::string(CONFIG_KEY), build_soju_config(bouncer, tenant_uri, auth_url, settings)}};
    return c;
}

}  // namespace bouncer::resources
