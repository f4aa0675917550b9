#include "network_operator/resources/configmap.hpp"

#include <yaml-cpp/yaml.h>

#include "network_operator/constants.hpp"
#include "network_operator/resources/common.hpp"

namespace network_operator::resources {
namespace {

// Defaults of Ergo's recommended configuration.
constexpr std::uint32_t NICKLEN = 32, IDENTLEN = 20, REALNAMELEN = 150, CHANNELLEN = 64, AWAYLEN = 390,
                        KICKLEN = 390, TOPICLEN = 390, MONITOR_ENTRIES = 100, WHOWAS_ENTRIES = 100,
                        CHAN_LIST_MODES = 100, REGISTRATION_MESSAGES = 1024, MULTILINE_MAX_BYTES = 4096,
                        MULTILINE_MAX_LINES = 100;
constexpr std::uint32_t CIDR_LEN_IPV4 = 32, CIDR_LEN_IPV6 = 64, CLOAK_NUM_BITS = 64, VHOST_MAX_LENGTH = 64;
constexpr const char* VHOST_VALID_REGEXP = R"(^[0-9A-Za-z.\-_/]+$)";
constexpr const char* MAX_SENDQ = "96k";

// Text the user wrote goes out double-quoted, so no value can turn into YAML structure.
void text(YAML::Emitter& out, const char* key, const std::string& value) {
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
}
void number(YAML::Emitter& out, const char* key, std::uint32_t value) {
    out << YAML::Key << key << YAML::Value << value;
}
void flag(YAML::Emitter& out, const char* key, bool value) { out << YAML::Key << key << YAML::Value << value; }
void begin(YAML::Emitter& out, const char* key) { out << YAML::Key << key << YAML::Value << YAML::BeginMap; }

void listeners(YAML::Emitter& out, const ErgoNetwork& network) {
    begin(out, "listeners");
    for (const auto& l : network.spec.listeners) {
        out << YAML::Key << YAML::DoubleQuoted << l.address << YAML::Value;
        if (!l.tls) {
            out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
            continue;
        }
        out << YAML::BeginMap;
        begin(out, "tls");
        text(out, "cert", std::string(TLS_DIR) + "/tls.crt");
        text(out, "key", std::string(TLS_DIR) + "/tls.key");
        out << YAML::EndMap;
        text(out, "min-tls-version", "1.2");
        out << YAML::EndMap;
    }
    out << YAML::EndMap;
}

void ip_cloaking(YAML::Emitter& out, const ErgoNetwork& network) {
    begin(out, "ip-cloaking");
    if (const auto& c = network.spec.cloaking) {
        flag(out, "enabled", true);
        flag(out, "enabled-for-always-on", true);
        text(out, "netname", c->netname);
        number(out, "cidr-len-ipv4", c->cidr_len_ipv4.value_or(CIDR_LEN_IPV4));
        number(out, "cidr-len-ipv6", c->cidr_len_ipv6.value_or(CIDR_LEN_IPV6));
        number(out, "num-bits", c->num_bits.value_or(CLOAK_NUM_BITS));
    } else {
        flag(out, "enabled", false);
    }
    out << YAML::EndMap;
}

void server(YAML::Emitter& out, const ErgoNetwork& network) {
    begin(out, "server");
    text(out, "name", network.spec.hostname);
    listeners(out, network);
    text(out, "casemapping", "ascii");
    flag(out, "enforce-utf8", true);
    // Reverse lookups of pod-network addresses only slow every connection down.
    flag(out, "lookup-hostnames", false);
    flag(out, "forward-confirm-hostnames", false);
    flag(out, "check-ident", false);
    text(out, "max-sendq", network.spec.max_sendq.value_or(MAX_SENDQ));
    ip_cloaking(out, network);
    out << YAML::EndMap;
}

void accounts(YAML::Emitter& out, const ErgoNetwork& network) {
    begin(out, "accounts");
    flag(out, "authentication-enabled", true);
    begin(out, "registration");
    flag(out, "enabled", true);
    flag(out, "allow-before-connect", true);
    begin(out, "throttling");
    flag(out, "enabled", true);
    text(out, "duration", "10m");
    number(out, "max-attempts", 30);
    out << YAML::EndMap << YAML::EndMap;
    if (const auto& v = network.spec.vhosts) {
        begin(out, "vhosts");
        flag(out, "enabled", v->enabled.value_or(true));
        number(out, "max-length", v->max_length.value_or(VHOST_MAX_LENGTH));
        text(out, "valid-regexp", v->valid_regexp.value_or(VHOST_VALID_REGEXP));
        out << YAML::EndMap;
    }
    if (const auto& o = network.spec.oauth2) {
        begin(out, "oauth2");
        flag(out, "enabled", true);
        flag(out, "autocreate", o->autocreate);
        text(out, "introspection-url", o->introspection_url);
        text(out, "introspection-timeout", "10s");
        if (o->client_id) text(out, "client-id", *o->client_id);
        out << YAML::EndMap;
    }
    out << YAML::EndMap;
}

void limits(YAML::Emitter& out, const ErgoNetwork& network) {
    const LimitsSpec given = network.spec.limits.value_or(LimitsSpec{});
    const MultilineSpec multiline = given.multiline.value_or(MultilineSpec{});
    begin(out, "limits");
    number(out, "nicklen", given.nicklen.value_or(NICKLEN));
    number(out, "identlen", given.identlen.value_or(IDENTLEN));
    number(out, "realnamelen", given.realnamelen.value_or(REALNAMELEN));
    number(out, "channellen", given.channellen.value_or(CHANNELLEN));
    number(out, "awaylen", given.awaylen.value_or(AWAYLEN));
    number(out, "kicklen", given.kicklen.value_or(KICKLEN));
    number(out, "topiclen", given.topiclen.value_or(TOPICLEN));
    number(out, "monitor-entries", given.monitor_entries.value_or(MONITOR_ENTRIES));
    number(out, "whowas-entries", given.whowas_entries.value_or(WHOWAS_ENTRIES));
    number(out, "chan-list-modes", given.chan_list_modes.value_or(CHAN_LIST_MODES));
    number(out, "registration-messages", given.registration_messages.value_or(REGISTRATION_MESSAGES));
    begin(out, "multiline");
    number(out, "max-bytes", multiline.max_bytes.value_or(MULTILINE_MAX_BYTES));
    number(out, "max-lines", multiline.max_lines.value_or(MULTILINE_MAX_LINES));
    out << YAML::EndMap << YAML::EndMap;
}

void capabilities(YAML::Emitter& out, std::initializer_list<const char*> caps) {
    out << YAML::Key << "capabilities" << YAML::Value << YAML::BeginSeq;
    for (const char* c : caps) out << YAML::DoubleQuoted << c;
    out << YAML::EndSeq;
}

void oper_classes(YAML::Emitter& out) {
    begin(out, "oper-classes");
    begin(out, "chanop");
    text(out, "title", "Channel Operator");
    capabilities(out, {"kill", "ban", "nofakelag", "relaymsg", "vhosts", "sajoin", "samode", "snomasks", "roleplay"});
    out << YAML::EndMap;
    begin(out, std::string(DEFAULT_OPER_CLASS).c_str());
    text(out, "title", "Server Admin");
    text(out, "extends", "chanop");
    capabilities(out, {"rehash", "accreg", "chanreg", "history", "defcon", "massmessage"});
    out << YAML::EndMap;
    out << YAML::EndMap;
}

}  // namespace

std::string config_map_name(const ErgoNetwork& network) { return network_name(network) + std::string(CONFIG_SUFFIX); }

std::string derived_network_name(const std::string& hostname) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= hostname.size()) {
        auto dot = hostname.find('.', start);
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
    YAML::Emitter out;
    out << YAML::BeginMap;
    begin(out, "network");
    text(out, "name", network.spec.network_name.value_or(derived_network_name(network.spec.hostname)));
    out << YAML::EndMap;
    server(out, network);
    begin(out, "datastore");
    text(out, "path", std::string(DATA_DIR) + "/ircd.db");
    flag(out, "autoupgrade", true);
    out << YAML::EndMap;
    accounts(out, network);
    begin(out, "channels");
    text(out, "default-modes", "+ntC");
    begin(out, "registration");
    flag(out, "enabled", true);
    out << YAML::EndMap << YAML::EndMap;
    limits(out, network);
    if (oper_hash) oper_classes(out);
    begin(out, "languages");
    flag(out, "enabled", false);
    out << YAML::EndMap;
    out << YAML::Key << "logging" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
    text(out, "method", "stderr");
    text(out, "type", "* -userinput -useroutput");
    text(out, "level", "info");
    out << YAML::EndMap << YAML::EndSeq;
    text(out, "lock-file", std::string(DATA_DIR) + "/ircd.lock");
    flag(out, "allow-environment-overrides", true);
    out << YAML::EndMap;
    std::string result = out.c_str();
    result += '\n';
    return result;
}

kube::ConfigMap build_configmap(const ErgoNetwork& network, const std::optional<std::string>& oper_hash,
                                const std::optional<std::string>& oauth2_secret) {
    kube::ConfigMap cm;
    cm.metadata = object_meta(network, config_map_name(network), true);
    cm.data = kube::StringMap{{std::string(CONFIG_KEY), ergo_config(network, oper_hash, oauth2_secret)}};
    return cm;
}

}  // namespace network_operator::resources
