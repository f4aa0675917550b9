/*
 * Renders the server's YAML configuration from an ErgoNetwork and wraps it in a ConfigMap.
 * ergo_config passes one YamlWriter through the sections in turn, and each helper closes what it
 * opens, because a missing or extra end would put the following keys in the wrong map. Where the
 * spec leaves an optional setting out, a constant from this file stands in or the key is omitted.
 * No credential value is written: the operator hash only decides whether the operator classes
 * appear.
 */
#include "network_operator/resources/configmap.hpp"

#include "network_operator/constants.hpp"
#include "network_operator/resources/common.hpp"
#include "yaml_writer.hpp"

namespace network_operator::resources {
namespace {

// Defaults of Ergo's recommended configuration.
constexpr std::uint32_t NICKLEN = 32, IDENTLEN = 20, REALNAMELEN = 150, CHANNELLEN = 64, AWAYLEN = 390,
                        KICKLEN = 390, TOPICLEN = 390, MONITOR_ENTRIES = 100, WHOWAS_ENTRIES = 100,
                        CHAN_LIST_MODES = 100, REGISTRATION_MESSAGES = 1024, MULTILINE_MAX_BYTES = 4096,
                        MULTILINE_MAX_LINES = 100;
// As prefix lengths, 32 covers a whole IPv4 address and 64 the first half of an IPv6 address.
constexpr std::uint32_t CIDR_LEN_IPV4 = 32, CIDR_LEN_IPV6 = 64, CLOAK_NUM_BITS = 64, VHOST_MAX_LENGTH = 64;
// The anchors and the plus sign demand a non-empty name made up entirely of the listed characters.
// The raw string keeps the backslash before the hyphen as it is.
constexpr const char* VHOST_VALID_REGEXP = R"(^[0-9A-Za-z.\-_/]+$)";
constexpr const char* MAX_SENDQ = "96k";

// Each address becomes a map key and is quoted, since an unquoted "[::1]:6697" would start a YAML
// list. A plain listener has an empty map as its value; a TLS one points to the certificate files
// in TLS_DIR, under the names Kubernetes uses in TLS Secrets.
void listeners(YamlWriter& out, const ErgoNetwork& network) {
    out.begin("listeners");
    for (const auto& l : network.spec.listeners) {
        if (!l.tls) {
            out.empty_map_quoted(l.address);
            continue;
        }
        out.begin_quoted(l.address);
        out.begin("tls");
        out.text("cert", std::string(TLS_DIR) + "/tls.crt");
        out.text("key", std::string(TLS_DIR) + "/tls.key");
        // Closes the inner map first, so that min-tls-version sits beside tls and not inside it.
        out.end();
        out.text("min-tls-version", "1.2");
        out.end();
    }
    out.end();
}

// Without cloaking in the spec the section is still written, with enabled set to false, so the
// outcome does not hang on the server's own default.
void ip_cloaking(YamlWriter& out, const ErgoNetwork& network) {
    out.begin("ip-cloaking");
    if (const auto& c = network.spec.cloaking) {
        out.flag("enabled", true);
        out.flag("enabled-for-always-on", true);
        out.text("netname", c->netname);
        out.number("cidr-len-ipv4", c->cidr_len_ipv4.value_or(CIDR_LEN_IPV4));
        out.number("cidr-len-ipv6", c->cidr_len_ipv6.value_or(CIDR_LEN_IPV6));
        out.number("num-bits", c->num_bits.value_or(CLOAK_NUM_BITS));
    } else {
        out.flag("enabled", false);
    }
    out.end();
}

// listeners and ip_cloaking are called between begin and end, which is what nests their sections
// under server.
void server(YamlWriter& out, const ErgoNetwork& network) {
    out.begin("server");
    out.text("name", network.spec.hostname);
    listeners(out, network);
    out.text("casemapping", "ascii");
    out.flag("enforce-utf8", true);
    // Reverse lookups of pod-network addresses only slow every connection down.
    out.flag("lookup-hostnames", false);
    // With lookups off there is no host name to confirm.
    out.flag("forward-confirm-hostnames", false);
    out.flag("check-ident", false);
    out.text("max-sendq", network.spec.max_sendq.value_or(MAX_SENDQ));
    ip_cloaking(out, network);
    out.end();
}

// Registration and its throttling are always written, while vhosts and oauth2 appear only if the
// spec has them.
void accounts(YamlWriter& out, const ErgoNetwork& network) {
    out.begin("accounts");
    out.flag("authentication-enabled", true);
    out.begin("registration");
    out.flag("enabled", true);
    out.flag("allow-before-connect", true);
    out.begin("throttling");
    out.flag("enabled", true);
    out.text("duration", "10m");
    out.number("max-attempts", 30);
    // The first end closes throttling, the second registration; vhosts and oauth2 then become
    // siblings of registration.
    out.end();
    out.end();
    if (const auto& v = network.spec.vhosts) {
        out.begin("vhosts");
        // Giving a vhosts section is enough to turn the feature on; it takes an explicit false to
        // keep it off.
        out.flag("enabled", v->enabled.value_or(true));
        out.number("max-length", v->max_length.value_or(VHOST_MAX_LENGTH));
        out.text("valid-regexp", v->valid_regexp.value_or(VHOST_VALID_REGEXP));
        out.end();
    }
    if (const auto& o = network.spec.oauth2) {
        out.begin("oauth2");
        out.flag("enabled", true);
        out.flag("autocreate", o->autocreate);
        out.text("introspection-url", o->introspection_url);
        out.text("introspection-timeout", "10s");
        // An unset client id leaves the key out altogether, which differs from writing an empty
        // one.
        if (o->client_id) out.text("client-id", *o->client_id);
        out.end();
    }
    out.end();
}

void limits(YamlWriter& out, const ErgoNetwork& network) {
    const LimitsSpec given = network.spec.limits.value_or(LimitsSpec{});
    const MultilineSpec multiline = given.multiline.value_or(MultilineSpec{});
    out.begin("limits");
    out.number("nicklen", given.nicklen.value_or(NICKLEN));
    out.number("identlen", given.identlen.value_or(IDENTLEN));
    out.number("realnamelen", given.realnamelen.value_or(REALNAMELEN));
    out.number("channellen", given.channellen.value_or(CHANNELLEN));
    out.number("awaylen", given.awaylen.value_or(AWAYLEN));
    out.number("kicklen", given.kicklen.value_or(KICKLEN));
    out.number("topiclen", given.topiclen.value_or(TOPICLEN));
    out.number("monitor-entries", given.monitor_entries.value_or(MONITOR_ENTRIES));
    out.number("whowas-entries", given.whowas_entries.value_or(WHOWAS_ENTRIES));
    out.number("chan-list-modes", given.chan_list_modes.value_or(CHAN_LIST_MODES));
    out.number("registration-messages", given.registration_messages.value_or(REGISTRATION_MESSAGES));
    out.begin("multiline");
    out.number("max-bytes", multiline.max_bytes.value_or(MULTILINE_MAX_BYTES));
    out.number("max-lines", multiline.max_lines.value_or(MULTILINE_MAX_LINES));
    out.end();
    out.end();
}

// The second class extends chanop and so holds both capability lists. Renaming chanop means
// changing the extends entry too.
void oper_classes(YamlWriter& out) {
    out.begin("oper-classes");
    out.begin("chanop");
    out.text("title", "Channel Operator");
    out.texts("capabilities", {"kill", "ban", "nofakelag", "relaymsg", "vhosts", "sajoin", "samode", "snomasks", "roleplay"});
    out.end();
    out.begin(DEFAULT_OPER_CLASS);
    out.text("title", "Server Admin");
    out.text("extends", "chanop");
    out.texts("capabilities", {"rehash", "accreg", "chanreg", "history", "defcon", "massmessage"});
    out.end();
    out.end();
}

}  // namespace

std::string config_map_name(const ErgoNetwork& network) { return network_name(network) + std::string(CONFIG_SUFFIX); }

// Splits the host name at its dots, drops empty parts and takes the first, or the second if the
// first is "irc" or "IRC". "irc.example.org" gives "example", "chat.example.org" gives "chat" and
// a bare "irc" stays "irc". A name with no parts, such as "" or "..", is returned unchanged.
std::string derived_network_name(const std::string& hostname) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= hostname.size()) {
        auto dot = hostname.find('.', start);
        // The end of the string acts as a final dot: the last part is taken, start becomes size +
        // 1 and the loop ends.
        if (dot == std::string::npos) dot = hostname.size();
        if (dot > start) parts.push_back(hostname.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.empty()) return hostname;
    if (parts.size() > 1 && (parts[0] == "irc" || parts[0] == "IRC")) return parts[1];
    return parts[0];
}

std::string ergo_config(const ErgoNetwork& network, const std::optional<std::string>& oper_hash,
                        const std::optional<std::string>& oauth2_secret) {
    // The secret never reaches the file; whether it exists changes nothing here, since the
    // Deployment passes it (or not) next to the OAuth2 section.
    (void)oauth2_secret;
    YamlWriter out;
    out.begin("network");
    out.text("name", network.spec.network_name.value_or(derived_network_name(network.spec.hostname)));
    out.end();
    server(out, network);
    out.begin("datastore");
    out.text("path", std::string(DATA_DIR) + "/ircd.db");
    out.flag("autoupgrade", true);
    out.end();
    accounts(out, network);
    out.begin("channels");
    out.text("default-modes", "+ntC");
    out.begin("registration");
    out.flag("enabled", true);
    out.end();
    out.end();
    limits(out, network);
    // Operator classes are of use only with an operator, so they follow the presence of the hash.
    if (oper_hash) oper_classes(out);
    out.begin("languages");
    out.flag("enabled", false);
    out.end();
    out.begin_sequence("logging");
    out.item();
    out.text("method", "stderr");
    // Logs every type except the raw lines users send and receive, which would put private
    // messages and passwords in the log.
    out.text("type", "* -userinput -useroutput");
    out.text("level", "info");
    // One end closes the list item and the next the sequence, which brings lock-file back to the
    // top level.
    out.end();
    out.end();
    out.text("lock-file", std::string(DATA_DIR) + "/ircd.lock");
    // Lets environment variables override this file, which is how values kept out of it can reach
    // the server.
    out.flag("allow-environment-overrides", true);
    // Empties the writer, so this has to come after the last section.
    return std::move(out).take();
}

// The whole configuration sits under the single key CONFIG_KEY, and the object is owned by the
// network.
kube::ConfigMap build_configmap(const ErgoNetwork& network, const std::optional<std::string>& oper_hash,
                                const std::optional<std::string>& oauth2_secret) {
    kube::ConfigMap cm;
    cm.metadata = object_meta(network, config_map_name(network), true);
    cm.data = kube::StringMap{{std::string(CONFIG_KEY), ergo_config(network, oper_hash, oauth2_secret)}};
    return cm;
}

}  // namespace network_operator::resources
