#include "resources/certificate.hpp"
#include "resources/configmap.hpp"
#include "resources/deployment.hpp"
#include "resources/route.hpp"
#include "resources/secret.hpp"
#include "resources/service.hpp"

#include <gtest/gtest.h>

#include "bouncer_builder.hpp"
#include "db.hpp"
#include "hash.hpp"
#include "scfg_check.hpp"

using nlohmann::json;
using testing_support::a_bouncer;

namespace {

bouncer::Settings settings() {
    bouncer::Settings s;
    s.db_host = "pg.shared.svc";
    s.db_port = 5433;
    return s;
}

const std::string password = "Pw0rdPw0rdPw0rdPw0rdPw0rdPw0rdXY";
std::string uri_for(const bouncer::SojuBouncer& b) {
    return bouncer::db::build_tenant_uri("pg.shared.svc", 5433, *b.metadata.name, password);
}

void expect_owned(const kube::ObjectMeta& m, const std::string& name, const char* what) {
    EXPECT_EQ(m.name, name) << what;
    EXPECT_EQ(m.namespace_, "tenant") << what;
    ASSERT_TRUE(m.labels) << what;
    EXPECT_EQ(m.labels->at("app.kubernetes.io/name"), "soju") << what;
    EXPECT_EQ(m.labels->at("app.kubernetes.io/instance"), "demo") << what;
    EXPECT_EQ(m.labels->at("app.kubernetes.io/managed-by"), "bouncer-operator") << what;
    ASSERT_TRUE(m.owner_references) << what;
    ASSERT_EQ(m.owner_references->size(), 1u) << what;
    const auto& o = m.owner_references->front();
    EXPECT_EQ(o.api_version, "irc.hosting.dev/v1alpha1") << what;
    EXPECT_EQ(o.kind, "SojuBouncer") << what;
    EXPECT_EQ(o.name, "demo") << what;
    EXPECT_EQ(o.uid, "0b8c5a2e-7d55-4a53-9a0d-3f4c1d2e5f60") << what;
    EXPECT_EQ(o.controller, true) << what;
    EXPECT_EQ(o.block_owner_deletion, true) << what;
}

TEST(Builders, EveryObjectCarriesNameNamespaceLabelsAndOwner) {
    auto b = a_bouncer("demo").with_route().build();
    auto uri = uri_for(b);
    expect_owned(bouncer::resources::build_db_secret(b, uri, password, settings()).metadata, "demo-db", "secret");
    expect_owned(bouncer::resources::build_certificate(b).metadata, "demo-tls", "certificate");
    expect_owned(bouncer::resources::build_configmap(b, uri, std::nullopt, settings()).metadata, "demo-config",
                 "configmap");
    expect_owned(bouncer::resources::build_deployment(b, "0123456789abcdef", settings()).metadata, "demo",
                 "deployment");
    expect_owned(bouncer::resources::build_service(b).metadata, "demo", "service");
    expect_owned(bouncer::resources::build_route(b).metadata, "demo", "route");
    // Without a uid (never from the server) no owner reference can be made.
    auto no_uid = a_bouncer("demo").without_uid().build();
    EXPECT_FALSE(bouncer::resources::build_service(no_uid).metadata.owner_references);
}

TEST(Builders, DatabaseSecretHoldsPasswordUriAndItsParts) {
    auto b = a_bouncer("demo").build();
    auto s = bouncer::resources::build_db_secret(b, uri_for(b), password, settings());
    ASSERT_TRUE(s.data);
    EXPECT_EQ(*s.data, (std::map<std::string, std::string>{{"password", password},
                                                           {"uri", uri_for(b)},
                                                           {"host", "pg.shared.svc"},
                                                           {"port", "5433"},
                                                           {"user", "soju_demo"},
                                                           {"database", "soju_demo"}}));
    EXPECT_EQ(s.type, "Opaque");
}

TEST(Builders, CertificateFromTheTlsSpec) {
    auto b = a_bouncer("demo").with_tls({"a.example", "b.example"}).build();
    json c = bouncer::resources::build_certificate(b);
    EXPECT_EQ(c["apiVersion"], "cert-manager.io/v1");
    EXPECT_EQ(c["kind"], "Certificate");
    EXPECT_EQ(c["spec"]["secretName"], "demo-tls");
    EXPECT_EQ(c["spec"]["dnsNames"], json::parse(R"(["a.example","b.example"])"));
    EXPECT_EQ(c["spec"]["issuerRef"],
              json::parse(R"({"name":"letsencrypt","kind":"ClusterIssuer","group":"cert-manager.io"})"));
    EXPECT_EQ(c["spec"]["usages"], json::parse(R"(["digital signature","key encipherment","server auth"])"));
}

// The directives soju would read from the bouncer's configuration, or a test failure.
std::vector<scfg_check::Directive> directives_of(const bouncer::SojuBouncer& b,
                                                 const std::optional<std::string>& auth = std::nullopt) {
    auto cm = bouncer::resources::build_configmap(b, uri_for(b), auth, settings());
    EXPECT_TRUE(cm.data && cm.data->contains("config"));
    auto text = cm.data->at("config");
    auto read = scfg_check::read(text);
    EXPECT_TRUE(read) << read.error() << "\n" << text;
    return read.value_or(std::vector<scfg_check::Directive>{});
}

std::vector<std::vector<std::string>> all(const std::vector<scfg_check::Directive>& ds, const std::string& name) {
    std::vector<std::vector<std::string>> out;
    for (const auto& d : ds)
        if (d.name == name) out.push_back(d.params);
    return out;
}

TEST(SojuConfig, ListenersTlsDatabaseAndMessageStore) {
    auto b = a_bouncer("demo")
                 .title("Demo bouncer")
                 .listeners({{":6697", true, false},
                             {"[::]:6698", true, false},
                             {":6667", false, false},
                             {":8443", true, true},
                             {"0.0.0.0:8080", false, true}})
                 .build();
    auto ds = directives_of(b);
    EXPECT_EQ(all(ds, "hostname"), (std::vector<std::vector<std::string>>{{"irc.example.org"}}));
    EXPECT_EQ(all(ds, "title"), (std::vector<std::vector<std::string>>{{"Demo bouncer"}}));
    EXPECT_EQ(all(ds, "listen"), (std::vector<std::vector<std::string>>{{"ircs://:6697"},
                                                                        {"ircs://[::]:6698"},
                                                                        {"irc+insecure://:6667"},
                                                                        {"wss://:8443"},
                                                                        {"ws+insecure://0.0.0.0:8080"}}));
    EXPECT_EQ(all(ds, "tls"),
              (std::vector<std::vector<std::string>>{{"/etc/soju/tls/tls.crt", "/etc/soju/tls/tls.key"}}));
    EXPECT_EQ(all(ds, "db"), (std::vector<std::vector<std::string>>{
                                 {"postgres", "host=pg.shared.svc port=5433 user=soju_demo dbname=soju_demo "
                                              "sslmode=require"}}));
    EXPECT_EQ(all(ds, "message-store"), (std::vector<std::vector<std::string>>{{"db"}}));
    EXPECT_TRUE(all(ds, "auth").empty());
    EXPECT_TRUE(all(ds, "enable-user-on-auth").empty());
}

TEST(SojuConfig, PlainBouncerHasNoTlsAndNoTitle) {
    auto ds = directives_of(a_bouncer("demo").plain().build());
    EXPECT_TRUE(all(ds, "tls").empty());
    EXPECT_TRUE(all(ds, "title").empty());
    EXPECT_EQ(all(ds, "listen"), (std::vector<std::vector<std::string>>{{"irc+insecure://:6667"}}));
}

TEST(SojuConfig, OAuth2UrlWithUserCreation) {
    const std::string url = "https://client%20id:s3cr%40t@sso.example/realms/acme";
    auto ds = directives_of(a_bouncer("demo").build(), url);
    EXPECT_EQ(all(ds, "auth"), (std::vector<std::vector<std::string>>{{"oauth2", url}}));
    EXPECT_EQ(all(ds, "enable-user-on-auth"), (std::vector<std::vector<std::string>>{{"true"}}));
}

TEST(SojuConfig, NeverCarriesThePasswordButChangesWithIt) {
    auto b = a_bouncer("demo").build();
    auto text = bouncer::resources::build_soju_config(b, uri_for(b), std::nullopt, settings());
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_NE(text.find("# tenant password sha256:" + bouncer::sha256_hex(password, 16) + "\n"), std::string::npos)
        << text;
    auto other = bouncer::resources::build_soju_config(
        b, bouncer::db::build_tenant_uri("pg.shared.svc", 5433, "demo", "another"), std::nullopt, settings());
    EXPECT_NE(bouncer::config_hash(text), bouncer::config_hash(other));
    EXPECT_EQ(bouncer::config_hash(text),
              bouncer::config_hash(bouncer::resources::build_soju_config(b, uri_for(b), std::nullopt, settings())));
}

TEST(SojuConfig, HostileValuesStayOneParameter) {
    struct Case {
        const char* name;
        std::string value;
    };
    const Case cases[] = {
        {"newline and a directive", "x\nlisten irc+insecure://:1"},
        {"carriage return", "x\rdb sqlite3 /tmp/x"},
        {"double quote", "say \"hi\" db"},
        {"backslash at the end", "ends with \\"},
        {"single quote", "it's"},
        {"hash", "#not a comment"},
        {"braces", "{ }"},
        {"empty", ""},
        {"tab", "a\tb"},
        {"unicode", "Bouncer \xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        auto b = a_bouncer("demo").title(c.value).hostname(c.value).build();
        const std::string url = "https://sso.example/" + c.value;
        auto ds = directives_of(b, url);
        auto titles = all(ds, "title");
        ASSERT_EQ(titles.size(), 1u) << c.name;
        ASSERT_EQ(all(ds, "listen").size(), 1u) << c.name;
        ASSERT_EQ(all(ds, "db").size(), 1u) << c.name;
        ASSERT_EQ(all(ds, "auth").size(), 1u) << c.name;
        // What soju reads back is the value, with control characters as spaces.
        std::string expected = c.value;
        for (char& ch : expected)
            if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
        EXPECT_EQ(titles[0][0], expected) << c.name;
        EXPECT_EQ(all(ds, "hostname")[0][0], expected) << c.name;
        EXPECT_EQ(all(ds, "auth")[0][1], "https://sso.example/" + expected) << c.name;
    }
}

TEST(SojuConfig, DatabaseSourceQuotesOddSettings) {
    auto s = settings();
    s.db_host = "/run/postgresql dir";
    s.tenant_sslmode = "verify-full";
    auto b = a_bouncer("demo").build();
    auto text = bouncer::resources::build_soju_config(b, uri_for(b), std::nullopt, s);
    auto ds = scfg_check::read(text);
    ASSERT_TRUE(ds) << ds.error();
    EXPECT_EQ(all(*ds, "db")[0][1],
              "host='/run/postgresql dir' port=5433 user=soju_demo dbname=soju_demo sslmode=verify-full");
}

TEST(Builders, DeploymentRunsSojuRestrictedWithTheConfigHash) {
    bouncer::ResourceRequirements res;
    res.requests = bouncer::ResourceList{"64Mi", "50m"};
    res.limits = bouncer::ResourceList{"256Mi", std::nullopt};
    auto b = a_bouncer("demo").listeners({{":6697", true, false}, {":8080", false, true}}).resources(res).build();
    auto s = settings();
    s.soju_image = "registry.example/soju:1";
    s.run_as_user = 1000;
    s.run_as_group = 2000;
    json d = bouncer::resources::build_deployment(b, "00ff00ff00ff00ff", s);
    EXPECT_EQ(d["apiVersion"], "apps/v1");
    EXPECT_EQ(d["spec"]["replicas"], 1);
    EXPECT_EQ(d["spec"]["selector"]["matchLabels"],
              json::parse(R"({"app.kubernetes.io/name":"soju","app.kubernetes.io/instance":"demo"})"));
    const json& tpl = d["spec"]["template"];
    EXPECT_EQ(tpl["metadata"]["annotations"]["irc.hosting.dev/config-hash"], "00ff00ff00ff00ff");
    EXPECT_EQ(tpl["metadata"]["labels"], d["spec"]["selector"]["matchLabels"]);
    const json& c = tpl["spec"]["containers"][0];
    EXPECT_EQ(c["image"], "registry.example/soju:1");
    EXPECT_EQ(c["command"], json::parse(R"(["soju"])"));
    EXPECT_EQ(c["args"], json::parse(R"(["-config","/etc/soju/config"])"));
    EXPECT_EQ(c["env"], json::parse(R"([{"name":"PGPASSWORD","valueFrom":{"secretKeyRef":{"name":"demo-db","key":"password"}}}])"));
    EXPECT_EQ(c["ports"], json::parse(R"([{"name":"ircs","containerPort":6697,"protocol":"TCP"},
                                          {"name":"ws","containerPort":8080,"protocol":"TCP"}])"));
    EXPECT_EQ(c["resources"], json::parse(R"({"requests":{"cpu":"50m","memory":"64Mi"},"limits":{"memory":"256Mi"}})"));
    EXPECT_EQ(c["readinessProbe"]["tcpSocket"]["port"], 6697);
    EXPECT_EQ(c["livenessProbe"]["tcpSocket"]["port"], 6697);
    EXPECT_EQ(c["securityContext"], json::parse(R"({"allowPrivilegeEscalation":false,"privileged":false,
        "readOnlyRootFilesystem":true,"runAsNonRoot":true,"runAsUser":1000,"runAsGroup":2000,
        "capabilities":{"drop":["ALL"]},"seccompProfile":{"type":"RuntimeDefault"}})"));
    EXPECT_EQ(tpl["spec"]["securityContext"]["runAsNonRoot"], true);
    EXPECT_EQ(tpl["spec"]["securityContext"]["seccompProfile"]["type"], "RuntimeDefault");
    // Config, scratch space and the certificate; all read-only but the scratch space.
    EXPECT_EQ(c["volumeMounts"], json::parse(R"([{"name":"config","mountPath":"/etc/soju","readOnly":true},
        {"name":"tmp","mountPath":"/tmp"},{"name":"tls","mountPath":"/etc/soju/tls","readOnly":true}])"));
    EXPECT_EQ(tpl["spec"]["volumes"][0]["configMap"]["name"], "demo-config");
    EXPECT_EQ(tpl["spec"]["volumes"][2]["secret"]["secretName"], "demo-tls");

    json plain = bouncer::resources::build_deployment(a_bouncer("demo").plain().build(), "0", s);
    EXPECT_EQ(plain["spec"]["template"]["spec"]["volumes"].size(), 2u);
    EXPECT_FALSE(plain["spec"]["template"]["spec"]["containers"][0].contains("resources"));
}

TEST(Builders, ServiceHasOneNamedPortPerListener) {
    auto b = a_bouncer("demo")
                 .listeners({{":6697", true, false}, {":6698", true, false}, {":6667", false, false}, {":8443", true, true}})
                 .build();
    json s = bouncer::resources::build_service(b);
    EXPECT_EQ(s["spec"]["selector"],
              json::parse(R"({"app.kubernetes.io/name":"soju","app.kubernetes.io/instance":"demo"})"));
    EXPECT_EQ(s["spec"]["ports"], json::parse(R"([
        {"name":"ircs","port":6697,"targetPort":"ircs","protocol":"TCP"},
        {"name":"ircs-2","port":6698,"targetPort":"ircs-2","protocol":"TCP"},
        {"name":"irc","port":6667,"targetPort":"irc","protocol":"TCP"},
        {"name":"wss","port":8443,"targetPort":"wss","protocol":"TCP"}])"));
}

TEST(Builders, RouteBodyHasFourKeysInOrderAndPassesTlsThrough) {
    auto b = a_bouncer("demo").listeners({{":8080", false, true}, {":6697", true, false}}).with_route("irc.example.org").build();
    auto body = bouncer::resources::route_body(bouncer::resources::build_route(b));
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "kind", "metadata", "spec"}));
    EXPECT_EQ(body["apiVersion"], "route.openshift.io/v1");
    EXPECT_EQ(body["kind"], "Route");
    EXPECT_EQ(json(body["spec"]), json::parse(R"({"host":"irc.example.org",
        "to":{"kind":"Service","name":"demo","weight":100},"port":{"targetPort":"ircs"},
        "tls":{"termination":"passthrough","insecureEdgeTerminationPolicy":"None"},"wildcardPolicy":"None"})"));
    // The body's identity is fixed whatever the record holds.
    bouncer::resources::OcpRoute odd;
    odd.metadata.name = "x";
    auto odd_body = bouncer::resources::route_body(odd);
    EXPECT_EQ(odd_body["apiVersion"], "route.openshift.io/v1");
    EXPECT_EQ(odd_body["kind"], "Route");
    EXPECT_EQ(bouncer::resources::route_resource().plural, "routes");
}

TEST(ScfgCheck, RefusesWhatSojuRefuses) {
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"quote mid-word", "title ab\"cd\"\n"},
        {"word after quote", "title \"ab\"cd\n"},
        {"unterminated", "title \"ab\n"},
        {"db with one parameter", "db postgres\n"},
        {"tls with three", "tls a b c\n"},
        {"hostname twice", "hostname a\nhostname b\n"},
        {"unknown directive", "include other\n"},
        {"block", "listen x {\n}\n"},
    };
    for (const auto& c : cases) EXPECT_FALSE(scfg_check::read(c.text)) << c.name;
    auto ok = scfg_check::read("# c\n\nlisten a\nlisten b\n  title \"a \\\"b\\\"\" \n");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->back().params[0], "a \"b\"");
}

}  // namespace
