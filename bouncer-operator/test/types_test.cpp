/*
 * Decodes JSON into SojuBouncer records, writes records back as JSON, and checks both directions.
 * kube::decode gives either a record or an error text, so each test asserts success before it
 * looks inside. A complete example object, parsed once at program start and never changed, serves
 * the field-by-field test and the round trip; the other tests build small bodies of their own.
 */
#include "types.hpp"

#include <gtest/gtest.h>

#include "kube/core/decode.hpp"

using nlohmann::json;

namespace {

// Contains both forms of quantity, the string "64Mi" and the numbers 1 and 0.5, and an unknown
// member that must not make decoding fail.
const json example = json::parse(R"({
  "apiVersion": "irc.hosting.dev/v1alpha1", "kind": "SojuBouncer",
  "metadata": {"name": "demo", "namespace": "demo", "generation": 3},
  "spec": {
    "hostname": "bouncer.demo.example", "hostnameCloak": "users.demo.example", "title": "Demo",
    "listeners": [{"address": ":6697", "tls": true}, {"address": ":8080", "websocket": true, "tls": false}],
    "tls": {"issuerRef": {"name": "le", "kind": "ClusterIssuer"}, "dnsNames": ["bouncer.demo.example"]},
    "route": {"host": "bouncer.demo.example"},
    "resources": {"requests": {"memory": "64Mi", "cpu": 1}, "limits": {"cpu": 0.5}},
    "auth": {"oauth2Url": "https://sso.example/realms/a", "secretRef": "oauth"},
    "unknownField": 1
  },
  "status": {"conditions": [{"type": "Ready", "status": "True", "reason": "Reconciled",
              "message": "all resources applied", "lastTransitionTime": "2026-01-02T03:04:05Z"}],
             "observedGeneration": 3}
})");

TEST(Types, ReadsEveryFieldOfTheResource) {
    auto b = kube::decode<bouncer::SojuBouncer>(example);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->metadata.name, "demo");
    EXPECT_EQ(b->spec.hostname_cloak, "users.demo.example");
    ASSERT_EQ(b->spec.listeners.size(), 2u);
    // The initializer order is address, tls, websocket, whatever the order in the JSON: the second
    // listener names websocket first there.
    EXPECT_EQ(b->spec.listeners[0], (bouncer::Listener{":6697", true, false}));
    EXPECT_EQ(b->spec.listeners[1], (bouncer::Listener{":8080", false, true}));
    EXPECT_EQ(b->spec.tls->issuer_ref.kind, "ClusterIssuer");
    EXPECT_EQ(b->spec.route->host, "bouncer.demo.example");
    // int-or-string quantities: numbers are carried as their text.
    EXPECT_EQ(b->spec.resources->requests->cpu, "1");
    EXPECT_EQ(b->spec.resources->requests->memory, "64Mi");
    EXPECT_EQ(b->spec.resources->limits->cpu, "0.5");
    // A quantity that is not given stays absent; it does not become an empty string.
    EXPECT_FALSE(b->spec.resources->limits->memory);
    EXPECT_EQ(b->spec.auth->secret_ref, "oauth");
    EXPECT_EQ(b->status->observed_generation, 3);
    // The member type_ is read from the JSON key "type".
    EXPECT_EQ(b->status->conditions.at(0).type_, "Ready");
}

TEST(Types, WritesCamelCaseAndLeavesAbsentOptionalsOut) {
    bouncer::SojuBouncer b;
    b.metadata.name = "x";
    b.spec.hostname = "h";
    b.spec.listeners = {bouncer::Listener{":6667", false, false}};
    json j = b;
    // The test never sets apiVersion or kind, so both come from the record's defaults.
    EXPECT_EQ(j["apiVersion"], "irc.hosting.dev/v1alpha1");
    EXPECT_EQ(j["kind"], "SojuBouncer");
    // The whole object is compared, so an unset section written as null would fail as well.
    // Listener flags are written even when false.
    EXPECT_EQ(j["spec"], json::parse(R"({"hostname":"h","listeners":[{"address":":6667","tls":false,"websocket":false}]})"));
    EXPECT_FALSE(j.contains("status"));

    bouncer::SojuBouncerStatus st;
    st.conditions = {bouncer::Condition{"Ready", "False", "Error", "m", "t"}};
    json s = st;
    // No observedGeneration is expected here because it has not been set yet.
    EXPECT_EQ(s, json::parse(R"({"conditions":[{"type":"Ready","status":"False","reason":"Error","message":"m","lastTransitionTime":"t"}]})"));
    // Zero is a set value and has to be written; leaving out is decided by presence, not by the
    // number.
    st.observed_generation = 0;
    EXPECT_EQ(json(st)["observedGeneration"], 0);
}

// Records are compared, not JSON: the cpu number 1 is read as the text "1", so the written form
// need not equal the example.
TEST(Types, RoundTripKeepsTheRecord) {
    auto b = kube::decode<bouncer::SojuBouncer>(example);
    ASSERT_TRUE(b);
    auto again = kube::decode<bouncer::SojuBouncer>(json(*b));
    // The first decode has succeeded by now, so an error here concerns the JSON that was written.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *b);
}

TEST(Types, ToleratesWhatTheSchemaAllows) {
    // Listener flags and issuer kind default; a status may be empty; a condition may hold only
    // type and status.
    auto b = kube::decode<bouncer::SojuBouncer>(json::parse(R"({
      "metadata": {"name": "a"},
      "spec": {"hostname": "h", "listeners": [{"address": ":1"}],
               "tls": {"issuerRef": {"name": "i"}, "dnsNames": []}},
      "status": {"conditions": [{"type": "Ready", "status": "Unknown"}]}})"));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->spec.listeners[0], (bouncer::Listener{":1", false, false}));
    EXPECT_EQ(b->spec.tls->issuer_ref.kind, "Issuer");
    // A missing reason reads as an empty string, while a missing observedGeneration stays
    // distinguishable from 0.
    EXPECT_EQ(b->status->conditions[0].reason, "");
    EXPECT_FALSE(b->status->observed_generation);
    auto empty_status = kube::decode<bouncer::SojuBouncer>(
        json::parse(R"({"metadata":{},"spec":{"hostname":"h","listeners":[]},"status":{}})"));
    ASSERT_TRUE(empty_status) << empty_status.error();
    // An empty status object still counts as a present status, with no conditions in it.
    EXPECT_TRUE(empty_status->status->conditions.empty());
}

TEST(Types, RefusesMalformedObjectsWithAClearText) {
    struct Case {
        const char* name;
        const char* body;
        // A fragment the error must contain, so the rest of the wording is free to change.
        const char* says;
    };
    // Each body has one fault and is otherwise complete, so the error can only be about that. The
    // one without a hostname still has its listeners, for example.
    const Case cases[] = {
        {"no spec", R"({"metadata":{}})", "spec"},
        {"no hostname", R"({"metadata":{},"spec":{"listeners":[]}})", "hostname"},
        {"no listeners", R"({"metadata":{},"spec":{"hostname":"h"}})", "listeners"},
        {"listener without address", R"({"metadata":{},"spec":{"hostname":"h","listeners":[{"tls":true}]}})",
         "address"},
        {"quantity of the wrong type",
         R"({"metadata":{},"spec":{"hostname":"h","listeners":[],"resources":{"limits":{"cpu":true}}}})", "cpu"},
        {"auth without url", R"({"metadata":{},"spec":{"hostname":"h","listeners":[],"auth":{}}})", "oauth2Url"},
        {"spec not an object", R"({"metadata":{},"spec":[]})", "object"},
    };
    for (const auto& c : cases) {
        // The bodies are all valid JSON; the refusal has to come from decode, not from an
        // exception in parse.
        auto b = kube::decode<bouncer::SojuBouncer>(json::parse(c.body));
        // error() may only be read when there is no value, so an accepted body ends the test here.
        ASSERT_FALSE(b) << c.name;
        EXPECT_NE(b.error().find(c.says), std::string::npos) << c.name << ": " << b.error();
    }
}

}  // namespace
