// The generated Ergo configuration, read back with a real YAML parser and held against the rules
// under which Ergo refuses to start (Ergo itself cannot be installed here). The rules are
// checked together with the Deployment, since several of them are about files and variables
// that the pod must provide.
#include "network_operator/resources/configmap.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "fixtures.hpp"
#include "network_operator/resources/deployment.hpp"

namespace network_operator::resources {
namespace {

using nlohmann::json;
using testing::full_network;
using testing::network;

// The closing plus demands at least one dot, so "irc.example" matches and "localhost" does not.
// The next pattern ends in a star and accepts both.
const std::regex HOSTNAME_WITH_DOT(R"(^[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?(\.[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?)+$)");
const std::regex HOSTNAME(R"(^[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?(\.[A-Za-z0-9]([-A-Za-z0-9]*[A-Za-z0-9])?)*$)");
// The unit is mandatory: "96k" and "1M" match, a bare "96" does not.
const std::regex BYTE_SIZE(R"(^[0-9]+(\.[0-9]+)?([bB]|[kKmMgGtTpPeE]([iI]?[bB])?)$)");
// One or more numbers, each with its unit, as in "10s" or "1m30s".
const std::regex GO_DURATION(R"(^([0-9]+(\.[0-9]+)?(ns|us|ms|s|m|h))+$)");

// The kubelet's $(NAME) expansion of the variables defined before `value`.
std::string expand(std::string value, const std::map<std::string, std::string>& vars) {
    // The search resumes behind the inserted text, so a variable whose value contains its own
    // reference cannot make the loop run forever.
    for (const auto& [name, v] : vars) {
        const std::string ref = "$(" + name + ")";
        for (auto pos = value.find(ref); pos != std::string::npos; pos = value.find(ref, pos + v.size()))
            value.replace(pos, ref.size(), v);
    }
    return value;
}

// The parts of a Deployment that the rules need, as plain JSON, with the environment already
// resolved to what the process would see.
struct Pod {
    json container;
    json volumes;
    // The value of each env variable after expansion; secretKeyRef values from `secrets`.
    std::map<std::string, std::string> env;
};

// Stands in for the kubelet. The secrets map is keyed "secret/key", for example "o/password-hash".
Pod pod_of(const kube::Deployment& d, const std::map<std::string, std::string>& secrets = {}) {
    json pod = json(d)["spec"]["template"]["spec"];
    Pod p{pod["containers"].at(0), pod["volumes"], {}};
    // The list is walked in order because a reference sees just the variables defined before it. A
    // container without an environment yields an empty list.
    for (const auto& e : p.container.value("env", json::array())) {
        const std::string name = e["name"];
        if (e.contains("valueFrom")) {
            const auto& ref = e["valueFrom"]["secretKeyRef"];
            // at() throws when a test did not supply the referenced key, so a wrong reference in
            // the Deployment cannot pass unnoticed.
            p.env[name] = secrets.at(ref["name"].get<std::string>() + "/" + ref["key"].get<std::string>());
        } else {
            p.env[name] = expand(e["value"], p.env);
        }
    }
    return p;
}

// The volume mounted at `dir`, or null.
json volume_at(const Pod& pod, const std::string& dir) {
    // Joins mounts and volumes by name. The mount path must match exactly, so a file in a
    // subdirectory of a mount counts as not mounted.
    for (const auto& m : pod.container["volumeMounts"])
        if (m["mountPath"] == dir)
            for (const auto& v : pod.volumes)
                if (v["name"] == m["name"]) return v;
    return nullptr;
}

// Splits at the last slash: "/ircd/ircd.db" gives "/ircd" here and "ircd.db" from the next
// function. Text without a slash comes back whole from both.
std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Why Ergo would refuse to start with this configuration in this pod; empty when it starts.
std::vector<std::string> refusals(const YAML::Node& cfg, const Pod& pod, const std::string& config_map_name,
                                  const std::string& claim_name, const std::string& tls_secret) {
    // Reasons are collected instead of returning at the first, so a failing test prints the full
    // set.
    std::vector<std::string> why;
    auto fail = [&](std::string reason) { why.push_back(std::move(reason)); };
    // Reads a missing or non-scalar node as empty text, which lets the checks below treat "absent"
    // and "empty" alike.
    auto str = [](const YAML::Node& n) { return n && n.IsScalar() ? n.as<std::string>() : std::string(); };

    // The file Ergo is told to read is the ConfigMap's key.
    const auto& cmd = pod.container["command"];
    // The size is tested first, because the later comparisons index into the array.
    if (cmd.size() != 4 || cmd[0] != "/ircd-bin/ergo" || cmd[1] != "run" || cmd[2] != "--conf")
        fail("not started as ergo run --conf");
    else {
        // The directory must be a mount of the expected ConfigMap, and its first item must be
        // projected under the very file name on the command line. A rename on one side alone would
        // leave the server without a configuration.
        auto v = volume_at(pod, dir_of(cmd[3]));
        if (v.is_null() || v["configMap"]["name"] != config_map_name ||
            v["configMap"]["items"].at(0)["path"] != base_of(cmd[3]))
            fail("the configuration file is not the ConfigMap's");
    }
    if (str(cfg["network"]["name"]).empty()) fail("Network name missing");
    // The network name may be free text, but the server name must contain a dot.
    if (!std::regex_match(str(cfg["server"]["name"]), HOSTNAME_WITH_DOT)) fail("server name is not a dotted hostname");
    // The database must lie in a directory mounted from the claim; elsewhere it would be lost with
    // the pod.
    const std::string datastore = str(cfg["datastore"]["path"]);
    if (datastore.empty()) fail("datastore.path is empty");
    else if (auto v = volume_at(pod, dir_of(datastore)); v.is_null() || v["persistentVolumeClaim"]["claimName"] != claim_name)
        fail("the datastore is not on the claim");
    // The lock file is optional, so an empty setting passes, but a given path needs a mounted
    // volume beneath it.
    if (auto lock = str(cfg["lock-file"]); !lock.empty() && volume_at(pod, dir_of(lock)).is_null())
        fail("the lock file is not on a writable volume");
    const auto limits = cfg["limits"];
    // A limit that is missing fails just like one that is too small.
    auto at_least = [&](const char* key, unsigned min) {
        if (!limits[key] || limits[key].as<unsigned>() < min) fail(std::string("limits.") + key + " too low");
    };
    at_least("nicklen", 1);
    // Two, because a channel name consists of a prefix character and at least one more.
    at_least("channellen", 2);
    at_least("awaylen", 1);
    at_least("kicklen", 1);
    at_least("topiclen", 1);
    const auto listeners = cfg["server"]["listeners"];
    if (!listeners || !listeners.IsMap() || listeners.size() == 0) fail("No listeners were configured");
    // The key of each entry is the address and the value its options. A plaintext listener may
    // have no options map, hence the IsMap tests before looking inside.
    for (const auto& l : listeners) {
        const auto opts = l.second;
        if (opts.IsMap() && opts["tls"]) {
            // Both files must come from the mounted certificate Secret, under the two key names
            // that a Kubernetes TLS Secret uses.
            for (const char* part : {"cert", "key"}) {
                const std::string file = str(opts["tls"][part]);
                auto v = volume_at(pod, dir_of(file));
                const std::string key = base_of(file);
                if (v.is_null() || v["secret"]["secretName"] != tls_secret || (key != "tls.crt" && key != "tls.key"))
                    fail("listener " + l.first.as<std::string>() + ": " + part + " is not in the certificate Secret");
            }
        }
        if (opts.IsMap() && opts["sts-only"] && opts["sts-only"].as<bool>() &&
            !(cfg["server"]["sts"] && cfg["server"]["sts"]["enabled"].as<bool>()))
            fail("sts-only listener without STS");
        if (opts.IsMap() && opts["websocket"] && opts["websocket"].as<bool>() && !cfg["server"]["enforce-utf8"].as<bool>())
            fail("websocket without enforce-utf8");
    }
    // Without a unit the size cannot be parsed, so "96" is refused where "96k" is accepted.
    if (!std::regex_match(str(cfg["server"]["max-sendq"]), BYTE_SIZE)) fail("max-sendq without a unit");
    if (cfg["languages"]["enabled"] && cfg["languages"]["enabled"].as<bool>()) fail("languages need a path");
    for (const auto& entry : cfg["logging"]) {
        static const std::set<std::string> levels{"debug", "info", "warn", "warning", "warnings", "error", "errors"};
        // A missing level reads as empty text, which is not in the set, so it is reported as well.
        if (!levels.contains(str(entry["level"]))) fail("logging level");
        if (str(entry["type"]).empty() || str(entry["type"]) == "-") fail("logging type");
        if (str(entry["method"]) == "file" && str(entry["filename"]).empty()) fail("logging file without filename");
    }
    // The netname matters only while cloaking is on. Unlike the server name it needs no dot.
    const auto cloak = cfg["server"]["ip-cloaking"];
    if (cloak["enabled"] && cloak["enabled"].as<bool>() && !std::regex_match(str(cloak["netname"]), HOSTNAME))
        fail("cloaking netname is not a hostname");
    const auto oauth2 = cfg["accounts"]["oauth2"];
    // A disabled or absent section is not examined, so its URL and timeout may then be missing.
    if (oauth2 && oauth2["enabled"] && oauth2["enabled"].as<bool>()) {
        if (!std::regex_match(str(oauth2["introspection-timeout"]), GO_DURATION)) fail("oauth2 without a timeout");
        if (str(oauth2["introspection-url"]).rfind("http", 0) != 0) fail("oauth2 introspection-url unparsable");
    }
    const auto classes = cfg["oper-classes"];
    for (const auto& c : classes) {
        // A parent class must be defined in the same map, otherwise the name leads nowhere.
        if (c.second["extends"] && !classes[str(c.second["extends"])]) fail("oper class extends an unknown class");
    }
    // Opers come only through the environment; each needs a known class and a bcrypt hash.
    if (cfg["opers"]) fail("opers in the file");
    bool overrides = false;
    for (const auto& [name, value] : pod.env) {
        // Variables without this prefix are not overrides and do not count towards the permission
        // checked at the end.
        if (name.rfind("ERGO__", 0) != 0) continue;
        overrides = true;
        YAML::Node parsed;
        // An override that is not valid YAML becomes a reason of its own, and the loop goes on to
        // the next variable.
        try {
            parsed = YAML::Load(value);
        } catch (const YAML::Exception& e) {
            fail(name + " does not parse: " + e.what());
            continue;
        }
        // The opers arrive as one map of name to settings. Their classes are looked up in the
        // configuration file, so this ties the Deployment and the ConfigMap together.
        if (name == "ERGO__OPERS") {
            for (const auto& oper : parsed) {
                if (!classes[str(oper.second["class"])]) fail("oper of an unknown class");
                const std::string hash = str(oper.second["password"]);
                // A bcrypt hash has 60 characters and starts with "$2". This finds a hash that was
                // cut, extended by a newline or left as an unexpanded reference.
                if (hash.size() != 60 || hash.rfind("$2", 0) != 0) fail("oper password is not a bcrypt hash");
            }
        }
    }
    // Checked after the loop, since the permission is needed only if at least one override was
    // seen.
    if (overrides && !(cfg["allow-environment-overrides"] && cfg["allow-environment-overrides"].as<bool>()))
        fail("overrides are not allowed");
    return why;
}

const std::string HASH = "$2b$04$wLdQQz9a5bN8YAMkNmSOXONW1Lq9Z9aNl1VSJxULp1AnwscADUWeS";
// Contains a colon followed by a space and other characters with a meaning in YAML, so it comes
// back whole only when the override puts it in quotes.
const std::string CLIENT_SECRET = "s3cr#t: &x *y !z {a} [b]";

// One network with its results: the text as written, the same text parsed, and the pod that would
// read it.
struct Generated {
    ErgoNetwork net;
    YAML::Node cfg;
    std::string text;
    Pod pod;
};

// Builds the ConfigMap and the Deployment from the same network, as a pass would. The two
// credentials are supplied only when their sections exist, so the flags, the values and the
// secrets map agree with each other.
Generated generate(ErgoNetwork net) {
    const bool oper = net.spec.oper_credentials.has_value(), oauth = net.spec.oauth2.has_value();
    std::optional<std::string> hash = oper ? std::optional(HASH) : std::nullopt;
    std::optional<std::string> secret = oauth ? std::optional(CLIENT_SECRET) : std::nullopt;
    auto cm = build_configmap(net, hash, secret);
    std::map<std::string, std::string> secrets;
    // The key must have the "secret/key" form under which pod_of looks up a secretKeyRef.
    if (oper) secrets[net.spec.oper_credentials->secret_name + "/password-hash"] = HASH;
    if (oauth) secrets[net.spec.oauth2->secret_ref + "/client-secret"] = CLIENT_SECRET;
    auto pod = pod_of(build_deployment(net, {}, {oper, oauth}), secrets);
    std::string text = cm.data->at("ircd.yaml");
    return {net, YAML::Load(text), text, pod};
}

// The object names are derived from the network's name, so "demo" expects demo-config, demo-data
// and demo-tls. A change of suffix in the builders shows up here as a refusal.
std::vector<std::string> refusals_of(const Generated& g) {
    const std::string name = *g.net.metadata.name;
    return refusals(g.cfg, g.pod, name + "-config", name + "-data", name + "-tls");
}

// First the configuration must pass the rules, then the defaults are pinned one by one, so a
// changed default has to be changed here on purpose.
TEST(ErgoConfig, MinimalNetworkStartsWithTheDefaults) {
    auto g = generate(network("demo"));
    EXPECT_EQ(refusals_of(g), std::vector<std::string>{}) << g.text;
    const auto& c = g.cfg;
    EXPECT_EQ(c["network"]["name"].as<std::string>(), "demo");
    EXPECT_EQ(c["server"]["name"].as<std::string>(), "irc.demo.example");
    ASSERT_EQ(c["server"]["listeners"].size(), 1u);
    // A listener without a tls entry is plaintext; looking up a missing key through the const
    // reference yields a false node and adds nothing.
    EXPECT_FALSE(c["server"]["listeners"][":6667"]["tls"]);
    EXPECT_EQ(c["server"]["max-sendq"].as<std::string>(), "96k");
    EXPECT_EQ(c["datastore"]["path"].as<std::string>(), "/ircd/ircd.db");
    EXPECT_TRUE(c["datastore"]["autoupgrade"].as<bool>());
    EXPECT_FALSE(c["server"]["ip-cloaking"]["enabled"].as<bool>());
    EXPECT_TRUE(c["accounts"]["authentication-enabled"].as<bool>());
    EXPECT_FALSE(c["accounts"]["oauth2"]);
    EXPECT_FALSE(c["accounts"]["vhosts"]);
    // No oper was asked for, so the classes are left out too and not written as an empty map.
    EXPECT_FALSE(c["oper-classes"]);
    EXPECT_FALSE(c["opers"]);
    EXPECT_FALSE(c["languages"]["enabled"].as<bool>());
    EXPECT_TRUE(c["allow-environment-overrides"].as<bool>());
    // The limits that apply when the network sets none. The two multiline limits are nested one
    // level deeper and checked separately.
    const std::map<std::string, unsigned> defaults{
        {"nicklen", 32},          {"identlen", 20},        {"realnamelen", 150},     {"channellen", 64},
        {"awaylen", 390},         {"kicklen", 390},        {"topiclen", 390},        {"monitor-entries", 100},
        {"whowas-entries", 100},  {"chan-list-modes", 100}, {"registration-messages", 1024}};
    for (const auto& [key, value] : defaults) EXPECT_EQ(c["limits"][key].as<unsigned>(), value) << key;
    EXPECT_EQ(c["limits"]["multiline"]["max-bytes"].as<unsigned>(), 4096u);
    EXPECT_EQ(c["limits"]["multiline"]["max-lines"].as<unsigned>(), 100u);
}

TEST(ErgoConfig, FullNetworkStartsWithItsValues) {
    auto g = generate(full_network());
    EXPECT_EQ(refusals_of(g), std::vector<std::string>{}) << g.text;
    const auto& c = g.cfg;
    EXPECT_EQ(c["network"]["name"].as<std::string>(), "FullNet");
    // The paths must agree with the directory where the Deployment mounts the certificate, which
    // the rule check above has already compared.
    const auto tls = c["server"]["listeners"][":6697"]["tls"];
    EXPECT_EQ(tls["cert"].as<std::string>(), "/etc/ergo/tls/tls.crt");
    EXPECT_EQ(tls["key"].as<std::string>(), "/etc/ergo/tls/tls.key");
    EXPECT_TRUE(c["server"]["listeners"][":6667"]);
    EXPECT_EQ(c["server"]["max-sendq"].as<std::string>(), "1M");
    const auto cloak = c["server"]["ip-cloaking"];
    EXPECT_TRUE(cloak["enabled"].as<bool>());
    EXPECT_EQ(cloak["netname"].as<std::string>(), "full.cloak");
    EXPECT_EQ(cloak["cidr-len-ipv4"].as<unsigned>(), 24u);
    EXPECT_EQ(cloak["cidr-len-ipv6"].as<unsigned>(), 48u);
    EXPECT_EQ(cloak["num-bits"].as<unsigned>(), 80u);
    // Each value differs from its default and from the others in the list, so a setting that was
    // ignored or swapped with its neighbour is caught.
    const std::map<std::string, unsigned> given{
        {"nicklen", 31},         {"identlen", 19},       {"realnamelen", 149},     {"channellen", 63},
        {"awaylen", 389},        {"kicklen", 388},       {"topiclen", 387},        {"monitor-entries", 99},
        {"whowas-entries", 98},  {"chan-list-modes", 97}, {"registration-messages", 1023}};
    for (const auto& [key, value] : given) EXPECT_EQ(c["limits"][key].as<unsigned>(), value) << key;
    EXPECT_EQ(c["limits"]["multiline"]["max-bytes"].as<unsigned>(), 8192u);
    EXPECT_EQ(c["limits"]["multiline"]["max-lines"].as<unsigned>(), 200u);
    const auto vhosts = c["accounts"]["vhosts"];
    // Explicitly switched off, yet the section is written with its values; the minimal network has
    // no such section.
    EXPECT_FALSE(vhosts["enabled"].as<bool>());
    EXPECT_EQ(vhosts["max-length"].as<unsigned>(), 32u);
    EXPECT_EQ(vhosts["valid-regexp"].as<std::string>(), "^[a-z.]+$");
    const auto oauth2 = c["accounts"]["oauth2"];
    EXPECT_TRUE(c["accounts"]["authentication-enabled"].as<bool>());
    EXPECT_TRUE(oauth2["enabled"].as<bool>());
    EXPECT_TRUE(oauth2["autocreate"].as<bool>());
    EXPECT_EQ(oauth2["introspection-url"].as<std::string>(), "https://id.example/oauth2/introspect");
    EXPECT_EQ(oauth2["client-id"].as<std::string>(), "ergo");
    EXPECT_EQ(oauth2["introspection-timeout"].as<std::string>(), "10s");
    EXPECT_TRUE(c["oper-classes"]["chanop"]);
    EXPECT_TRUE(c["oper-classes"]["server-admin"]);
}

// The file must hold neither credential, and the environment must deliver both unchanged. Either
// half alone would miss a fault in the other.
TEST(ErgoConfig, SecretsReachErgoOnlyThroughTheEnvironment) {
    auto g = generate(full_network());
    EXPECT_EQ(g.text.find(HASH), std::string::npos);
    // Searching for the beginning of the secret finds it even if the rest had been quoted or
    // escaped differently.
    EXPECT_EQ(g.text.find("s3cr#t"), std::string::npos);
    EXPECT_FALSE(g.cfg["accounts"]["oauth2"]["client-secret"]);
    // What Ergo reads from the overrides, after the kubelet's expansion.
    auto opers = YAML::Load(g.pod.env.at("ERGO__OPERS"));
    // The value is the whole map of opers, here with the single entry "admin".
    ASSERT_EQ(opers.size(), 1u);
    EXPECT_EQ(opers["admin"]["class"].as<std::string>(), "chanop");
    EXPECT_EQ(opers["admin"]["password"].as<std::string>(), HASH);
    EXPECT_EQ(YAML::Load(g.pod.env.at("ERGO__ACCOUNTS__OAUTH2__CLIENT_SECRET")).as<std::string>(), CLIENT_SECRET);
}

// Compares the predicate with what really happens: accepted values are sent through the
// Deployment, the expansion and a YAML parser, and must come out identical.
TEST(ErgoConfig, OverrideCheckMatchesWhatSurvivesTheQuotes) {
    struct Case {
        const char* name;
        std::string value;
        bool survives;
    };
    // "$(HOME)" counts as surviving because no variable of that name is defined before it, so the
    // reference stays as text. The literals after 7f and 85 are split, since the letter b would be
    // read as another hex digit.
    const Case cases[] = {
        {"bcrypt hash", HASH, true},
        {"base64 of a hash", "JDJiJDA0JHdMZFFRejlhNWJOOFlBTWtObVNPWE9OVzFMcTlaOWFObDFWU0pzdWlMcEFwbndzY0FEVVdlUw==", true},
        {"yaml indicators", "#:&*!{}[]|>'%@`,?-", true},
        {"spaces inside and around", "  a b  ", true},
        {"empty", "", true},
        {"non-ascii text", "päss wörd ✓", true},
        {"null word", "null", true},
        {"dollar parens", "$(HOME)", true},
        {"double quote", "ab\"cd", false},
        {"backslash", "ab\\ncd", false},
        {"trailing newline", HASH + "\n", false},
        {"tab", "a\tb", false},
        {"nul", std::string("a\0b", 3), false},
        {"delete", "a\x7f" "b", false},
        {"c1 control", "a\xc2\x85" "b", false},
        {"replacement character", "a\xef\xbf\xbd" "b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(survives_override(c.value), c.survives);
        // Refused values are not put into a pod; some of them are tried directly in quotes below.
        if (!c.survives) continue;
        // Both places a credential goes: a quoted override and a string inside the opers JSON.
        auto net = network("demo").with_oper("o").with_oauth2("s").build();
        // The same value serves as hash and as client secret, so one round covers both forms of
        // quoting.
        auto pod = pod_of(build_deployment(net, {}, {true, true}), {{"o/password-hash", c.value}, {"s/client-secret", c.value}});
        EXPECT_EQ(YAML::Load(pod.env.at("ERGO__ACCOUNTS__OAUTH2__CLIENT_SECRET")).as<std::string>(), c.value);
        EXPECT_EQ(YAML::Load(pod.env.at("ERGO__OPERS"))["admin"]["password"].as<std::string>(), c.value);
    }
    // And the ones refused really would not arrive intact.
    for (const std::string bad : {"ab\"cd", "ab\\ncd", "x\ny"}) {
        std::string got;
        try {
            // Placing the text in quotes without escaping shows the damage: the inner quote ends
            // the string early, backslash n turns into a line break, and a real line break is
            // folded into a space.
            got = YAML::Load("\"" + bad + "\"").as<std::string>();
        } catch (const YAML::Exception&) {
            // A parse error counts as not arriving. The marker differs from the three inputs, so
            // the comparison below holds.
            got = "<refused>";
        }
        EXPECT_NE(got, bad);
    }
}

// Unescaped, the quote would close the string and the following lines would add a key and a
// comment. The text must come back as a value, and the key "evil" must not appear at the top level
// or under the network.
TEST(ErgoConfig, UserTextCannotBecomeStructure) {
    const std::string hostile = "x\": y\n  evil: true\n# #{}[]&*";
    auto net = full_network();
    net.spec.network_name = hostile;
    net.spec.oauth2->introspection_url = "https://id.example/?" + hostile;
    net.spec.oauth2->client_id = hostile;
    // The backslash in the pattern must be escaped in the file, or a double-quoted YAML string
    // would reject or change it.
    net.spec.vhosts->valid_regexp = R"(^[0-9A-Za-z.\-_/]+$)";
    // An address beginning with a bracket would start a YAML list if it were written as an
    // unquoted key.
    net.spec.listeners = {{"[::]:6697", true}, {"0.0.0.0:6667", false}};
    auto g = generate(net);
    EXPECT_EQ(g.cfg["network"]["name"].as<std::string>(), hostile);
    EXPECT_EQ(g.cfg["accounts"]["oauth2"]["client-id"].as<std::string>(), hostile);
    EXPECT_EQ(g.cfg["accounts"]["oauth2"]["introspection-url"].as<std::string>(), "https://id.example/?" + hostile);
    EXPECT_EQ(g.cfg["accounts"]["vhosts"]["valid-regexp"].as<std::string>(), R"(^[0-9A-Za-z.\-_/]+$)");
    EXPECT_FALSE(g.cfg["evil"]);
    EXPECT_FALSE(g.cfg["network"]["evil"]);
    EXPECT_TRUE(g.cfg["server"]["listeners"]["[::]:6697"]["tls"]);
    EXPECT_TRUE(g.cfg["server"]["listeners"]["0.0.0.0:6667"]);
}

// Every character a YAML parser treats specially inside a double-quoted scalar comes back as
// it was written: escapes, line breaks of every kind, control bytes, non-ASCII text.
TEST(ErgoConfig, QuotedTextRoundTrips) {
    // The same texts go through a value and a map key. Some are legal in quotes only as escapes,
    // and others, such as line breaks, would be altered without an error, so equality is checked
    // and not just parsing.
    const struct {
        const char* name;
        std::string value;
    } cases[] = {
        {"quote and backslash", "a\"b\\c\\\""},
        {"line breaks", "a\nb\r\nc\n"},
        {"tab and control bytes", std::string("a\tb\x01\x1f\x7f", 7)},
        {"NUL", std::string("a\0b", 3)},
        {"NEL, LS and PS", "a\u0085b\u2028c\u2029d"},
        {"byte order mark", "\uFEFFa"},
        {"non-ASCII", "caf\u00e9 \u65e5\u672c \U0001F600"},
        {"leading and trailing spaces", "  a  "},
        {"YAML indicators", "- ? : , [ ] { } # & * ! | > ' % @ `"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto net = full_network();
        net.spec.network_name = c.value;
        // Using the text as part of an address puts it in key position, where quoting is a
        // separate piece of the generated file.
        net.spec.listeners = {{c.value + ":6667", false}};
        auto g = generate(net);
        EXPECT_EQ(g.cfg["network"]["name"].as<std::string>(), c.value);
        EXPECT_TRUE(g.cfg["server"]["listeners"][c.value + ":6667"]);
    }
}

// The rule checker itself must catch what Ergo refuses, or the tests above prove nothing.
TEST(ErgoConfig, TheRuleCheckerCatchesRefusedConfigurations) {
    // Each case changes one thing in a configuration or pod that starts, so a reported reason can
    // be put down to that change.
    struct Case {
        const char* name;
        std::function<void(YAML::Node&, Pod&)> spoil;
    };
    const Case cases[] = {
        {"no network name", [](YAML::Node& c, Pod&) { c["network"]["name"] = ""; }},
        {"undotted server name", [](YAML::Node& c, Pod&) { c["server"]["name"] = "localhost"; }},
        {"no datastore", [](YAML::Node& c, Pod&) { c["datastore"].remove("path"); }},
        {"datastore off the claim", [](YAML::Node& c, Pod&) { c["datastore"]["path"] = "/var/ircd.db"; }},
        {"nicklen 0", [](YAML::Node& c, Pod&) { c["limits"]["nicklen"] = 0; }},
        {"channellen 1", [](YAML::Node& c, Pod&) { c["limits"]["channellen"] = 1; }},
        {"no listeners", [](YAML::Node& c, Pod&) { c["server"]["listeners"] = YAML::Node(YAML::NodeType::Map); }},
        {"bare sendq", [](YAML::Node& c, Pod&) { c["server"]["max-sendq"] = "96"; }},
        {"cert not mounted", [](YAML::Node& c, Pod&) { c["server"]["listeners"][":6697"]["tls"]["cert"] = "/x/tls.crt"; }},
        {"languages on", [](YAML::Node& c, Pod&) { c["languages"]["enabled"] = true; }},
        {"bad log level", [](YAML::Node& c, Pod&) { c["logging"][0]["level"] = ""; }},
        {"oauth2 without timeout", [](YAML::Node& c, Pod&) { c["accounts"]["oauth2"].remove("introspection-timeout"); }},
        {"unknown oper class", [](YAML::Node& c, Pod&) { c["oper-classes"].remove("chanop"); }},
        {"overrides off", [](YAML::Node& c, Pod&) { c["allow-environment-overrides"] = false; }},
        {"broken override", [](YAML::Node&, Pod& p) { p.env["ERGO__OPERS"] = "{\"admin\": {"; }},
        {"bad hash", [](YAML::Node&, Pod& p) { p.env["ERGO__OPERS"] = R"({"admin":{"class":"chanop","password":"x"}})"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Generated anew for every case, because copies of a YAML node share their content and a
        // change would carry over to the next case.
        auto g = generate(full_network());
        c.spoil(g.cfg, g.pod);
        // This asks for some reason, not a particular one, so rewording a message in the checker
        // breaks nothing here.
        EXPECT_FALSE(refusals_of(g).empty());
    }
}

// A leading "irc" label is skipped without regard to case, and the next label is taken with its
// case kept: "IRC.Big.Example" gives "Big". With another first label that one is used, as in
// "chat.example.org". A lone "irc" has nothing after it and stays.
TEST(ErgoConfig, DerivedNetworkNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"irc.demo.example", "demo"}, {"chat.example.org", "chat"}, {"IRC.Big.Example", "Big"},
        {"irc.example", "example"},   {"localhost", "localhost"},   {"irc", "irc"},
    };
    for (const auto& [host, name] : cases) EXPECT_EQ(derived_network_name(host), name) << host;
}

}  // namespace
}  // namespace network_operator::resources
