/*
 * Checks the Kubernetes objects that the build_ functions derive from an ErgoNetwork, with no
 * server involved. Networks come from the builders in fixtures.hpp, and the results are compared,
 * as fields or as JSON, with literal expected values. The expected labels and owner reference are
 * shared constants for a network named demo, and names such as demo-data, demo-tls and demo-config
 * must agree between the object that carries them and the Deployment that mounts them. The tests
 * change no shared state, so their order does not matter.
 */
#include "network_operator/resources/pvc.hpp"
#include "network_operator/resources/certificate.hpp"
#include "network_operator/resources/configmap.hpp"
#include "network_operator/resources/deployment.hpp"
#include "network_operator/resources/route.hpp"
#include "network_operator/resources/service.hpp"
#include "network_operator/resources/common.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace network_operator::resources {
namespace {

using nlohmann::json;
using testing::full_network;
using testing::network;

// The full set expected on object metadata. Selectors are expected to hold only the first two
// entries, without managed-by.
const kube::StringMap LABELS{{"app.kubernetes.io/name", "ergo"},
                             {"app.kubernetes.io/instance", "demo"},
                             {"app.kubernetes.io/managed-by", "network-operator"}};

// Matches only a network that is named demo and still has the builder's default uid.
json owner_refs() {
    return json::parse(R"([{"apiVersion": "irc.hosting.dev/v1alpha1", "kind": "ErgoNetwork", "name": "demo",
        "uid": "0b7c6f3e-1111-2222-3333-444455556666", "controller": true, "blockOwnerDeletion": true}])");
}

TEST(Pvc, DefaultsAndGivenStorage) {
    auto plain = build_pvc(network("demo"));
    // Comparing the whole object means that an extra field fails the test as surely as a wrong
    // one. With no storage in the spec the size falls back to 1Gi.
    EXPECT_EQ(json(plain), json::parse(R"({"apiVersion": "v1", "kind": "PersistentVolumeClaim",
        "metadata": {"name": "demo-data", "namespace": "tenant", "labels": {"app.kubernetes.io/name": "ergo",
            "app.kubernetes.io/instance": "demo", "app.kubernetes.io/managed-by": "network-operator"}},
        "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "1Gi"}}}})"));
    // No owner reference: the claim must outlive the network.
    EXPECT_FALSE(plain.metadata.owner_references.has_value());

    auto sized = build_pvc(network("demo").with_storage("20Gi", "fast-ssd"));
    EXPECT_EQ(sized.spec->resources->requests->at("storage"), "20Gi");
    EXPECT_EQ(sized.spec->storage_class_name, "fast-ssd");
    // An unset class must be left out, not written as an empty string: Kubernetes uses the
    // cluster's default class for a missing one, but an empty one turns dynamic provisioning off.
    EXPECT_FALSE(build_pvc(network("demo").with_storage("2Gi")).spec->storage_class_name.has_value());
}

TEST(Certificate, NamedAfterTheNetworkWithItsIssuer) {
    auto cert = build_certificate(network("demo").with_tls());
    json j = cert;
    EXPECT_EQ(j["metadata"]["name"], "demo-tls");
    EXPECT_EQ(j["metadata"]["ownerReferences"], owner_refs());
    // The Deployment's tls volume reads the Secret of this name, so both have to change together.
    EXPECT_EQ(j["spec"]["secretName"], "demo-tls");
    EXPECT_EQ(j["spec"]["dnsNames"], json::parse(R"(["irc.demo.example"])"));
    EXPECT_EQ(j["spec"]["issuerRef"],
              json::parse(R"({"name": "letsencrypt", "kind": "ClusterIssuer", "group": "cert-manager.io"})"));
    EXPECT_EQ(j["spec"]["usages"], json::parse(R"(["digital signature", "key encipherment", "server auth"])"));
    EXPECT_EQ(j["spec"]["secretTemplate"]["labels"], json(LABELS));
}

TEST(Service, OnePortPerDistinctListenerPort) {
    // Four listeners give three ports: the two on 6667 differ only in address, and a Service may
    // not list the same port and protocol twice. Ports keep the order in which they first appear,
    // and the TLS flag picks the prefix ircs or irc.
    auto svc = build_service(network("demo").listeners(
        {{":6697", true}, {"0.0.0.0:6667", false}, {"[::]:6667", false}, {"[::1]:7000", true}}));
    json j = svc;
    EXPECT_EQ(j["metadata"]["ownerReferences"], owner_refs());
    EXPECT_EQ(j["spec"], json::parse(R"({"type": "ClusterIP",
        "selector": {"app.kubernetes.io/name": "ergo", "app.kubernetes.io/instance": "demo"},
        "ports": [{"name": "ircs-6697", "port": 6697, "targetPort": "ircs-6697", "protocol": "TCP"},
                  {"name": "irc-6667", "port": 6667, "targetPort": "irc-6667", "protocol": "TCP"},
                  {"name": "ircs-7000", "port": 7000, "targetPort": "ircs-7000", "protocol": "TCP"}]})"));
}

TEST(ListenerPort, Addresses) {
    struct Case {
        const char* address;
        std::optional<std::int32_t> port;
    };
    // Accepted ports run from 1 to 65535, with both ends and their outer neighbours tried here.
    // Bracketed IPv6 hosts contain colons of their own, so the port is what follows the last one.
    // A socket path, an empty port, trailing letters as in "66a" and a sign as in "+80" yield no
    // port instead of a partly parsed number.
    const Case cases[] = {
        {":6697", 6697},     {"0.0.0.0:6667", 6667}, {"[::]:65535", 65535}, {"[::1]:1", 1},
        {":0", std::nullopt}, {":65536", std::nullopt}, {"/tmp/ergo.sock", std::nullopt}, {":", std::nullopt},
        {":66a", std::nullopt}, {":+80", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(listener_port(c.address), c.port) << c.address;
}

TEST(Route, FourKeysInOrderPassthroughToFirstTlsPort) {
    // The plain listener comes first and there are two TLS ones, so the expected target ircs-6697
    // shows that plain ports are skipped and the first TLS port wins. Passthrough leaves TLS to
    // the pod, which a plain port could not handle.
    auto net = network("demo").listeners({{":6667", false}, {":6697", true}, {":7000", true}}).with_route("chat.demo.example");
    const std::string text = route_patch(build_route(net));
    // Key order is checked on the raw text because nlohmann::json sorts object keys when it
    // parses. The prefix, with its final comma, is exactly 53 characters long.
    EXPECT_EQ(text.substr(0, 53), R"({"apiVersion":"route.openshift.io/v1","kind":"Route",)");
    EXPECT_LT(text.find(R"(,"metadata":{)"), text.find(R"(},"spec":{)"));
    const auto body = json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    // After parsing, the keys come out alphabetically, so this proves which keys exist and that
    // there is no fifth one such as status, not their order in the text.
    EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "kind", "metadata", "spec"}));
    EXPECT_EQ(body["metadata"]["name"], "demo");
    EXPECT_EQ(body["metadata"]["namespace"], "tenant");
    EXPECT_EQ(body["metadata"]["labels"], json(LABELS));
    EXPECT_EQ(body["metadata"]["ownerReferences"], owner_refs());
    EXPECT_EQ(body["spec"], json::parse(R"({"host": "chat.demo.example",
        "to": {"kind": "Service", "name": "demo", "weight": 100},
        "port": {"targetPort": "ircs-6697"},
        "tls": {"termination": "passthrough", "insecureEdgeTerminationPolicy": "None"},
        "wildcardPolicy": "None"})"));
    EXPECT_EQ(route_resource().api_version(), "route.openshift.io/v1");
    EXPECT_EQ(route_resource().plural, "routes");
}

TEST(Route, TheBodyCarriesApiVersionAndKindWhateverTheRecordHolds) {
    // A record with almost nothing set, plus a label whose key is "kind", to show that the label
    // does not disturb the top-level kind. With no target port in the record, the port key is left
    // out altogether.
    OcpRoute odd;
    odd.metadata.name = "x";
    odd.metadata.labels = kube::StringMap{{"kind", "NotARoute"}};
    const auto body = json::parse(route_patch(odd));
    EXPECT_EQ(body.size(), 4u);
    EXPECT_EQ(body["apiVersion"], "route.openshift.io/v1");
    EXPECT_EQ(body["kind"], "Route");
    EXPECT_FALSE(body["spec"].contains("port"));
}

TEST(OwnedObjects, OwnerReferenceOnAllButTheClaimAndNoneWithoutUid) {
    auto net = full_network();
    // full_network() is named "full"; the rename makes the instance label equal the one in LABELS.
    net.metadata.name = "demo";
    EXPECT_TRUE(build_certificate(net).metadata.owner_references.has_value());
    EXPECT_TRUE(build_configmap(net, "h", "s").metadata.owner_references.has_value());
    EXPECT_TRUE(build_deployment(net, {}, {}).metadata.owner_references.has_value());
    EXPECT_TRUE(build_service(net).metadata.owner_references.has_value());
    EXPECT_TRUE(build_route(net).metadata.owner_references.has_value());
    EXPECT_FALSE(build_pvc(net).metadata.owner_references.has_value());
    // The labels are optional here, so an unset one also fails the comparison.
    for (const auto& l : {build_pvc(net).metadata.labels, build_service(net).metadata.labels,
                          build_deployment(net, {}, {}).metadata.labels, build_route(net).metadata.labels})
        EXPECT_EQ(l, LABELS);
    // A uid-less network (never delivered by the runtime) would get an owner reference the server
    // refuses; it gets none.
    EXPECT_FALSE(build_service(network("demo").without_uid()).metadata.owner_references.has_value());
}

// Returns a copy of the first container, which matters because the JSON of the whole Deployment is
// a temporary. at(0) throws if the list is empty.
json container_of(const kube::Deployment& d) { return json(d)["spec"]["template"]["spec"]["containers"].at(0); }

TEST(Deployment, ShapeOfThePod) {
    // User and group differ on purpose of the check: 1001 and 2002 would show up in the wrong
    // place if the two were swapped.
    Settings settings{.ergo_image = "registry.example/ergo:v2.14.0", .run_as_user = 1001, .run_as_group = 2002};
    auto net = full_network();
    net.metadata.name = "demo";
    json d = build_deployment(net, settings, {});
    EXPECT_EQ(d["metadata"]["name"], "demo");
    EXPECT_EQ(d["spec"]["replicas"], 1);
    // Recreate stops the old pod before starting the new one, so an update does not have two pods
    // using the ReadWriteOnce data claim.
    EXPECT_EQ(d["spec"]["strategy"], json::parse(R"({"type": "Recreate"})"));
    EXPECT_EQ(d["spec"]["selector"]["matchLabels"],
              json::parse(R"({"app.kubernetes.io/name": "ergo", "app.kubernetes.io/instance": "demo"})"));
    EXPECT_EQ(d["spec"]["template"]["metadata"]["labels"], json(LABELS));
    const json pod = d["spec"]["template"]["spec"];
    EXPECT_EQ(pod["securityContext"], json::parse(R"({"fsGroup": 2002, "fsGroupChangePolicy": "OnRootMismatch",
        "runAsUser": 1001, "runAsGroup": 2002, "runAsNonRoot": true, "seccompProfile": {"type": "RuntimeDefault"}})"));
    EXPECT_EQ(pod["automountServiceAccountToken"], false);
    // The defaultMode 288 is octal 0440 (4*64 + 4*8), written in decimal because JSON has no octal
    // numbers. It gives read access to owner and group, and fsGroup 2002 is what puts the
    // container's process in that group.
    EXPECT_EQ(pod["volumes"], json::parse(R"([
        {"name": "config", "configMap": {"name": "demo-config", "items": [{"key": "ircd.yaml", "path": "ircd.yaml"}]}},
        {"name": "data", "persistentVolumeClaim": {"claimName": "demo-data"}},
        {"name": "tmp", "emptyDir": {"sizeLimit": "64Mi"}},
        {"name": "tls", "secret": {"secretName": "demo-tls", "defaultMode": 288}}])"));
    const json c = pod["containers"].at(0);
    EXPECT_EQ(c["image"], "registry.example/ergo:v2.14.0");
    // The config path is the config volume's mountPath, /etc/ergo/conf, followed by the item path
    // ircd.yaml; changing one without the others would leave the server without its configuration.
    EXPECT_EQ(c["command"], json::parse(R"(["/ircd-bin/ergo", "run", "--conf", "/etc/ergo/conf/ircd.yaml"])"));
    // The working directory is the data volume. As the root filesystem is read-only, /ircd and
    // /tmp are the mounts left for writing.
    EXPECT_EQ(c["workingDir"], "/ircd");
    EXPECT_EQ(c["ports"], json::parse(R"([{"name": "ircs-6697", "containerPort": 6697, "protocol": "TCP"},
        {"name": "irc-6667", "containerPort": 6667, "protocol": "TCP"}])"));
    EXPECT_EQ(c["volumeMounts"], json::parse(R"([
        {"name": "config", "mountPath": "/etc/ergo/conf", "readOnly": true},
        {"name": "data", "mountPath": "/ircd"}, {"name": "tmp", "mountPath": "/tmp"},
        {"name": "tls", "mountPath": "/etc/ergo/tls", "readOnly": true}])"));
    EXPECT_EQ(c["resources"], json::parse(R"({"requests": {"cpu": "100m", "memory": "128Mi"},
        "limits": {"cpu": "1", "memory": "512Mi"}})"));
    // The probes use a port name, which has to match an entry in the container's ports above.
    EXPECT_EQ(c["readinessProbe"]["tcpSocket"]["port"], "ircs-6697");
    EXPECT_EQ(c["livenessProbe"]["tcpSocket"]["port"], "ircs-6697");
    EXPECT_EQ(c["startupProbe"]["tcpSocket"]["port"], "ircs-6697");
    EXPECT_EQ(c["securityContext"], json::parse(R"({"allowPrivilegeEscalation": false, "privileged": false,
        "readOnlyRootFilesystem": true, "runAsNonRoot": true, "runAsUser": 1001, "runAsGroup": 2002,
        "capabilities": {"drop": ["ALL"]}, "seccompProfile": {"type": "RuntimeDefault"}})"));
}

TEST(Deployment, PlainNetworkMountsNoCertificateAndSetsNoResources) {
    // Empty settings bring in the default image and the default user id 65532 checked below.
    auto c = container_of(build_deployment(network("demo"), {}, {}));
    EXPECT_EQ(c["image"], "ghcr.io/ergochat/ergo:v2.14.0");
    EXPECT_EQ(c["securityContext"]["runAsUser"], 65532);
    // Unset parts must be missing from the JSON, not present as null or as an empty object.
    EXPECT_FALSE(c.contains("resources"));
    EXPECT_FALSE(c.contains("env"));
    for (const auto& m : c["volumeMounts"]) EXPECT_NE(m["name"], "tls");
    auto pod = json(build_deployment(network("demo"), {}, {}))["spec"]["template"]["spec"];
    for (const auto& v : pod["volumes"]) EXPECT_NE(v["name"], "tls");
}

TEST(Deployment, CredentialsArriveAsOverridesOnlyWhenFound) {
    // The Deployment only refers to the Secret by name and key, so the hash itself does not appear
    // in its spec.
    const json oper_hash = json::parse(R"({"name": "OPER_PASSWORD_HASH",
        "valueFrom": {"secretKeyRef": {"name": "demo-oper", "key": "password-hash"}}})");
    const json oauth_secret = json::parse(R"({"name": "OAUTH2_CLIENT_SECRET",
        "valueFrom": {"secretKeyRef": {"name": "demo-oauth", "key": "client-secret"}}})");
    // Kubernetes replaces $(OAUTH2_CLIENT_SECRET) with the value of a variable defined earlier in
    // the same env list. The escaped quotes stay in the value, so a secret abc arrives as "abc"
    // with its quotes.
    const json oauth_override = json::parse(R"x({"name": "ERGO__ACCOUNTS__OAUTH2__CLIENT_SECRET",
        "value": "\"$(OAUTH2_CLIENT_SECRET)\""})x");
    // Builds the expected oper override. For "chanop" the value is
    // {"admin":{"class":"chanop","password":"$(OPER_PASSWORD_HASH)"}}. The second literal needs
    // the x delimiter because its text contains a parenthesis followed by a quote, which would end
    // a plain raw string.
    auto opers = [](const char* cls) {
        return json{{"name", "ERGO__OPERS"},
                    {"value", std::string(R"({"admin":{"class":")") + cls + R"x(","password":"$(OPER_PASSWORD_HASH)"}})x"}};
    };
    struct Case {
        const char* name;
        ErgoNetwork net;
        FoundCredentials found;
        json env;  // null: no env at all
    };
    // A credential reaches env only if the spec names it and its found flag is set; either one
    // alone yields nothing. The first flag stands for the oper secret, the second for the oauth2
    // one. The order within each array is part of the check, since a variable must precede the
    // override that expands it.
    const Case cases[] = {
        {"nothing named", network("demo"), {}, nullptr},
        {"named but not found", network("demo").with_oper("demo-oper").with_oauth2("demo-oauth"), {false, false},
         nullptr},
        {"found but no longer named", network("demo"), {true, true}, nullptr},
        {"oper hash", network("demo").with_oper("demo-oper"), {true, false},
         json::array({oper_hash, opers("server-admin")})},
        {"oper hash with a class", network("demo").with_oper("demo-oper", "chanop"), {true, false},
         json::array({oper_hash, opers("chanop")})},
        {"oauth2 secret", network("demo").with_oauth2("demo-oauth"), {false, true},
         json::array({oauth_secret, oauth_override})},
        {"both", network("demo").with_oper("demo-oper").with_oauth2("demo-oauth"), {true, true},
         json::array({oper_hash, opers("server-admin"), oauth_secret, oauth_override})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto container = container_of(build_deployment(c.net, {}, c.found));
        // A null expectation means the env key is absent, so an empty array would fail as well.
        if (c.env.is_null())
            EXPECT_FALSE(container.contains("env")) << container["env"];
        else
            EXPECT_EQ(container["env"], c.env);
    }
}

TEST(ConfigMap, NamedAfterTheNetworkWithOneKey) {
    // Both optional arguments are left empty, and the map must still hold its single ircd.yaml
    // key, the one the Deployment's config volume picks out.
    auto cm = build_configmap(network("demo"), std::nullopt, std::nullopt);
    EXPECT_EQ(cm.metadata.name, "demo-config");
    EXPECT_EQ(cm.metadata.namespace_, "tenant");
    // ASSERT ends the test here if data is unset, because the next lines dereference it.
    ASSERT_TRUE(cm.data.has_value());
    EXPECT_EQ(cm.data->size(), 1u);
    EXPECT_TRUE(cm.data->contains("ircd.yaml"));
}

}  // namespace
}  // namespace network_operator::resources
