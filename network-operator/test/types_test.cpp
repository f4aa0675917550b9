#include "network_operator/types.hpp"

#include <gtest/gtest.h>

#include "kube/core/decode.hpp"
#include "kube/core/json_doc.hpp"

#include "fixtures.hpp"

namespace network_operator {
namespace {

using nlohmann::json;
using testing::full_network;
using testing::network;

TEST(Types, MinimalNetworkWritesOnlyWhatIsThere) {
    ErgoNetwork n = network("demo").without_uid();
    json j = n;
    EXPECT_EQ(j, json::parse(R"({
        "apiVersion": "irc.hosting.dev/v1alpha1", "kind": "ErgoNetwork",
        "metadata": {"name": "demo", "namespace": "tenant", "generation": 1},
        "spec": {"hostname": "irc.demo.example", "listeners": [{"address": ":6667", "tls": false}]}
    })"));
}

TEST(Types, FullNetworkRoundTripsInCamelCase) {
    ErgoNetwork n = full_network();
    n.status = ErgoNetworkStatus{{Condition{"Ready", "True", "Reconciled", "all resources applied",
                                            "2026-01-02T03:04:05Z"}},
                                 7};
    json j = n;
    EXPECT_EQ(j["spec"]["operCredentials"], json::parse(R"({"secretName": "full-oper", "className": "chanop"})"));
    EXPECT_EQ(j["spec"]["oauth2"], json::parse(R"({"introspectionUrl": "https://id.example/oauth2/introspect",
        "secretRef": "full-oauth", "autocreate": true, "clientId": "ergo"})"));
    EXPECT_EQ(j["spec"]["cloaking"],
              json::parse(R"({"netname": "full.cloak", "cidrLenIpv4": 24, "cidrLenIpv6": 48, "numBits": 80})"));
    EXPECT_EQ(j["spec"]["limits"]["multiline"], json::parse(R"({"maxBytes": 8192, "maxLines": 200})"));
    EXPECT_EQ(j["spec"]["limits"]["registrationMessages"], 1023);
    EXPECT_EQ(j["spec"]["vhosts"], json::parse(R"({"enabled": false, "maxLength": 32, "validRegexp": "^[a-z.]+$"})"));
    EXPECT_EQ(j["spec"]["storage"], json::parse(R"({"size": "5Gi", "storageClassName": "fast"})"));
    EXPECT_EQ(j["spec"]["tls"], json::parse(R"({"issuerRef": {"name": "letsencrypt", "kind": "ClusterIssuer"},
        "dnsNames": ["irc.demo.example"]})"));
    EXPECT_EQ(j["spec"]["resources"]["limits"], json::parse(R"({"memory": "512Mi", "cpu": "1"})"));
    EXPECT_EQ(j["spec"]["maxSendq"], "1M");
    EXPECT_EQ(j["spec"]["networkName"], "FullNet");
    EXPECT_EQ(j["status"], json::parse(R"({"conditions": [{"type": "Ready", "status": "True", "reason": "Reconciled",
        "message": "all resources applied", "lastTransitionTime": "2026-01-02T03:04:05Z"}], "observedGeneration": 7})"));
    EXPECT_EQ(j.get<ErgoNetwork>(), n);
}

TEST(Types, AbsentOptionalsStayAbsentNotZero) {
    // Sections present with every optional member absent: nothing is invented on either side.
    auto j = json::parse(R"({"metadata": {"name": "x"}, "spec": {"hostname": "a.b", "listeners": [],
        "limits": {}, "vhosts": {}, "cloaking": {"netname": "c"}, "resources": {"requests": {}},
        "operCredentials": {"secretName": "s"}, "oauth2": {"introspectionUrl": "u", "secretRef": "r",
        "autocreate": false}, "storage": {"size": "1Gi"}}})");
    auto n = j.get<ErgoNetwork>();
    EXPECT_EQ(n.spec.limits, LimitsSpec{});
    EXPECT_EQ(n.spec.vhosts, VhostSpec{});
    EXPECT_FALSE(n.spec.cloaking->num_bits.has_value());
    EXPECT_FALSE(n.spec.resources->limits.has_value());
    EXPECT_FALSE(n.spec.resources->requests->cpu.has_value());
    EXPECT_FALSE(n.spec.oper_credentials->class_name.has_value());
    EXPECT_FALSE(n.spec.oauth2->client_id.has_value());
    EXPECT_FALSE(n.spec.storage->storage_class_name.has_value());
    EXPECT_FALSE(n.spec.network_name.has_value());
    EXPECT_FALSE(n.status.has_value());
    json back = n;
    EXPECT_EQ(back["spec"]["limits"], json::object());
    EXPECT_EQ(back["spec"]["vhosts"], json::object());
    EXPECT_EQ(back["spec"]["cloaking"], json::parse(R"({"netname": "c"})"));
    EXPECT_EQ(back["spec"]["resources"], json::parse(R"({"requests": {}})"));
    EXPECT_FALSE(back.contains("status"));
    EXPECT_FALSE(back["spec"].contains("networkName"));
}

TEST(Types, LenientReads) {
    struct Case {
        const char* name;
        const char* spec_patch;  // merged into a minimal spec
        std::function<void(const ErgoNetworkSpec&)> check;
    };
    const Case cases[] = {
        {"listener tls defaults to false", R"({"listeners": [{"address": ":6667"}]})",
         [](const ErgoNetworkSpec& s) { EXPECT_FALSE(s.listeners.at(0).tls); }},
        {"a websocket member is ignored", R"({"listeners": [{"address": ":6667", "tls": true, "websocket": true}]})",
         [](const ErgoNetworkSpec& s) { EXPECT_EQ(json(s.listeners.at(0)), json::parse(R"({"address": ":6667", "tls": true})")); }},
        {"issuer kind defaults to Issuer", R"({"tls": {"issuerRef": {"name": "ca"}, "dnsNames": ["a.b"]}})",
         [](const ErgoNetworkSpec& s) { EXPECT_EQ(s.tls->issuer_ref.kind, "Issuer"); }},
        {"integer quantities become text", R"({"resources": {"limits": {"cpu": 2, "memory": 1073741824}}})",
         [](const ErgoNetworkSpec& s) {
             EXPECT_EQ(s.resources->limits->cpu, "2");
             EXPECT_EQ(s.resources->limits->memory, "1073741824");
         }},
        {"fractional quantities become text", R"({"resources": {"requests": {"cpu": 0.5}}})",
         [](const ErgoNetworkSpec& s) { EXPECT_EQ(s.resources->requests->cpu, "0.5"); }},
        {"null is absent", R"({"networkName": null, "limits": {"nicklen": null}})",
         [](const ErgoNetworkSpec& s) {
             EXPECT_FALSE(s.network_name.has_value());
             EXPECT_FALSE(s.limits->nicklen.has_value());
         }},
        {"the largest u32", R"({"limits": {"topiclen": 4294967295}})",
         [](const ErgoNetworkSpec& s) { EXPECT_EQ(s.limits->topiclen, 4294967295u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json spec = json::parse(R"({"hostname": "a.b", "listeners": [{"address": ":1", "tls": false}]})");
        spec.merge_patch(json::parse(c.spec_patch));
        c.check(spec.get<ErgoNetworkSpec>());
        // Read from a parsed document, the spec is the same.
        auto from_doc = kube::decode<ErgoNetworkSpec>(kube::JsonDoc::parse(spec.dump())->root());
        ASSERT_TRUE(from_doc) << from_doc.error();
        EXPECT_EQ(*from_doc, spec.get<ErgoNetworkSpec>());
    }
}

TEST(Types, StatusWrittenByOthersStillReads) {
    auto j = json::parse(R"({"metadata": {"name": "x"}, "spec": {"hostname": "a.b", "listeners": []},
        "status": {"conditions": [{"type": "Available", "status": "Unknown"}]}})");
    auto n = j.get<ErgoNetwork>();
    ASSERT_EQ(n.status->conditions.size(), 1u);
    EXPECT_EQ(n.status->conditions[0].reason, "");
    EXPECT_FALSE(n.status->observed_generation.has_value());
    EXPECT_TRUE(json::parse(R"({"observedGeneration": 3})").get<ErgoNetworkStatus>().conditions.empty());
}

TEST(Types, BadInputFailsNamingTheMember) {
    struct Case {
        const char* name;
        const char* json;
        const char* expected_text;
    };
    const Case cases[] = {
        {"no hostname", R"({"metadata": {}, "spec": {"listeners": []}})", "hostname"},
        {"no spec", R"({"metadata": {"name": "x"}})", "spec"},
        {"negative limit", R"({"metadata": {}, "spec": {"hostname": "a.b", "listeners": [], "limits": {"nicklen": -1}}})", "nicklen"},
        {"limit beyond u32", R"({"metadata": {}, "spec": {"hostname": "a.b", "listeners": [], "limits": {"kicklen": 4294967296}}})",
         "kicklen"},
        {"limit as text", R"({"metadata": {}, "spec": {"hostname": "a.b", "listeners": [], "limits": {"awaylen": "390"}}})", "awaylen"},
        {"fractional limit",
         R"({"metadata": {}, "spec": {"hostname": "a.b", "listeners": [], "cloaking": {"netname": "n", "numBits": 1.5}}})", "numBits"},
        {"quantity as bool",
         R"({"metadata": {}, "spec": {"hostname": "a.b", "listeners": [], "resources": {"limits": {"cpu": true}}}})", "cpu"},
        {"listener without address", R"({"metadata": {}, "spec": {"hostname": "a.b", "listeners": [{"tls": true}]}})", "address"},
        {"oauth2 without secretRef",
         R"({"metadata": {}, "spec": {"hostname": "a.b", "listeners": [], "oauth2": {"introspectionUrl": "u", "autocreate": true}}})",
         "secretRef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)json::parse(c.json).get<ErgoNetwork>();
            ADD_FAILURE() << "read succeeded";
        } catch (const json::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected_text), std::string::npos) << e.what();
        }
        // From a parsed document: the same text.
        auto from_tree = kube::decode<ErgoNetwork>(json::parse(c.json));
        auto from_doc = kube::decode<ErgoNetwork>(kube::JsonDoc::parse(c.json)->root());
        ASSERT_FALSE(from_tree);
        ASSERT_FALSE(from_doc);
        EXPECT_EQ(from_doc.error(), from_tree.error());
    }
    // The texts in full, for the kinds of member this resource adds.
    const std::pair<const char*, const char*> texts[] = {
        {R"({"limits": {"nicklen": -1}})", "spec.limits: member 'nicklen' must be an integer from 0 to 4294967295, got -1"},
        {R"({"limits": {"kicklen": 4294967296}})",
         "spec.limits: member 'kicklen' must be an integer from 0 to 4294967295, got 4294967296"},
        {R"({"limits": {"awaylen": "390"}})", "spec.limits: member 'awaylen' must be an integer, got string"},
        {R"({"maxSendq": 1.5})", "spec.maxSendq: type must be string, but is number"},
        {R"({"cloaking": {"netname": "n", "numBits": 1.5}})",
         "spec.cloaking: member 'numBits' must be an integer from 0 to 4294967295, got 1.5"},
        {R"({"resources": {"limits": {"cpu": true}}})",
         "spec.resources.limits: member 'cpu' must be a quantity (a string or a number), got boolean"},
        {R"({"listeners": [{"address": ":1", "tls": "yes"}]})", "spec.listeners[0].tls: type must be boolean, but is string"},
        {R"({"tls": {"issuerRef": {"name": "ca", "kind": 1}, "dnsNames": []}})",
         "spec.tls.issuerRef.kind: type must be string, but is number"},
    };
    for (const auto& [patch, text] : texts) {
        json j = json::parse(R"({"metadata": {}, "spec": {"hostname": "a.b", "listeners": []}})");
        j["spec"].merge_patch(json::parse(patch));
        auto from_tree = kube::decode<ErgoNetwork>(j);
        auto from_doc = kube::decode<ErgoNetwork>(kube::JsonDoc::parse(j.dump())->root());
        ASSERT_FALSE(from_tree) << patch;
        ASSERT_FALSE(from_doc) << patch;
        EXPECT_EQ(from_tree.error(), text);
        EXPECT_EQ(from_doc.error(), text);
    }
}

TEST(Types, ResourceDescription) {
    const auto& r = ErgoNetwork::resource();
    EXPECT_EQ(r.api_version(), "irc.hosting.dev/v1alpha1");
    EXPECT_EQ(r.kind, "ErgoNetwork");
    EXPECT_EQ(r.plural, "ergonetworks");
    EXPECT_TRUE(r.namespaced);
}

}  // namespace
}  // namespace network_operator
