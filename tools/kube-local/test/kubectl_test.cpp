// The real kubectl against kube-local, as a user would run it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kube_local/testing.hpp"

namespace kube_local::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const char* kubectl_path = "/usr/bin/kubectl";

struct CommandResult {
    int code = -1;
    std::string output;  // stdout and stderr
};

class Kubectl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kubectl_path)) GTEST_SKIP() << "kubectl is not installed at " << kubectl_path << "; skipping";
        auto s = kube_local::testing::LocalServer::start();
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
        kubeconfig = server->write_kubeconfig("default");
        home = server->directory() + "/home";
        fs::create_directories(home);
    }

    CommandResult kubectl(const std::string& args) {
        // kubectl caches discovery under $HOME/.kube/cache: a fresh HOME per test.
        std::string cmd = "HOME='" + home + "' KUBECONFIG='" + kubeconfig + "' " + kubectl_path + " " + args + " 2>&1";
        CommandResult run;
        FILE* pipe = popen(cmd.c_str(), "r");
        if (!pipe) return run;
        std::array<char, 4096> buf;
        std::size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
        int status = pclose(pipe);
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    std::string write(const std::string& name, const std::string& text) {
        std::string path = server->directory() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::unique_ptr<kube_local::testing::LocalServer> server;
    std::string kubeconfig;
    std::string home;
};

const char* widget_yaml = R"(apiVersion: example.kube-local.dev/v1alpha1
kind: Widget
metadata:
  name: %s
  %s
spec:
  size: 3
  color: blue
)";

std::string widget(const std::string& name, const std::string& extra_metadata = "") {
    char buf[512];
    std::snprintf(buf, sizeof buf, widget_yaml, name.c_str(), extra_metadata.c_str());
    return buf;
}

TEST_F(Kubectl, AppliesReadsAndDeletesACustomResource) {
    auto crd = kubectl("apply --server-side -f " + (fs::current_path() / "test/crds/widgets.yaml").string());
    ASSERT_EQ(crd.code, 0) << crd.output << server->log_text();
    EXPECT_NE(crd.output.find("customresourcedefinition.apiextensions.k8s.io/widgets.example.kube-local.dev serverside-applied"),
              std::string::npos)
        << crd.output;

    auto applied = kubectl("apply --server-side -f " + write("w1.yaml", widget("w1")));
    ASSERT_EQ(applied.code, 0) << applied.output;
    EXPECT_NE(applied.output.find("widget.example.kube-local.dev/w1 serverside-applied"), std::string::npos) << applied.output;

    auto table = kubectl("get widgets");
    ASSERT_EQ(table.code, 0) << table.output;
    EXPECT_NE(table.output.find("NAME"), std::string::npos) << table.output;
    EXPECT_NE(table.output.find("SIZE"), std::string::npos) << "printer columns of the CRD: " << table.output;
    EXPECT_NE(table.output.find("w1"), std::string::npos) << table.output;

    auto as_json = kubectl("get wd w1 -o json --show-managed-fields");
    ASSERT_EQ(as_json.code, 0) << as_json.output;
    json obj = json::parse(as_json.output, nullptr, false);
    ASSERT_TRUE(obj.is_object()) << as_json.output;
    EXPECT_EQ(obj["spec"]["size"], 3);
    EXPECT_EQ(obj["metadata"]["generation"], 1);
    EXPECT_EQ(obj["metadata"]["managedFields"][0]["manager"], "kubectl");

    // A second apply with a changed field bumps generation.
    std::string changed = widget("w1");
    changed.replace(changed.find("size: 3"), 7, "size: 4");
    ASSERT_EQ(kubectl("apply --server-side -f " + write("w1b.yaml", changed)).code, 0);
    EXPECT_EQ(json::parse(kubectl("get widget w1 -o json").output)["metadata"]["generation"], 2);

    auto deleted = kubectl("delete widget w1");
    ASSERT_EQ(deleted.code, 0) << deleted.output;
    EXPECT_NE(deleted.output.find("\"w1\" deleted"), std::string::npos) << deleted.output;
    auto missing = kubectl("get widget w1");
    EXPECT_NE(missing.code, 0);
    EXPECT_NE(missing.output.find("NotFound"), std::string::npos) << missing.output;
}

TEST_F(Kubectl, DeleteWaitsForTheFinalizer) {
    ASSERT_EQ(kubectl("apply --server-side -f " + (fs::current_path() / "test/crds/widgets.yaml").string()).code, 0);
    auto applied = kubectl("apply --server-side -f " + write("w2.yaml", widget("w2", "finalizers: [example.com/hold]")));
    ASSERT_EQ(applied.code, 0) << applied.output;

    auto deleting = kubectl("delete widget w2 --wait=false");
    ASSERT_EQ(deleting.code, 0) << deleting.output;
    json held = json::parse(kubectl("get widget w2 -o json").output, nullptr, false);
    ASSERT_TRUE(held.is_object());
    EXPECT_TRUE(held["metadata"].contains("deletionTimestamp")) << held.dump();

    auto released = kubectl(R"(patch widget w2 --type=json -p '[{"op":"test","path":"/metadata/finalizers/0","value":"example.com/hold"},{"op":"remove","path":"/metadata/finalizers/0"}]')");
    ASSERT_EQ(released.code, 0) << released.output;
    auto missing = kubectl("get widget w2");
    EXPECT_NE(missing.code, 0) << missing.output;
    EXPECT_NE(missing.output.find("NotFound"), std::string::npos) << missing.output;
}

TEST_F(Kubectl, WorksWithBuiltInKinds) {
    const char* objects = R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: demo
data:
  a: "1"
---
apiVersion: v1
kind: Secret
metadata:
  name: pw
stringData:
  password: hunter2
)";
    auto applied = kubectl("apply --server-side -f " + write("builtin.yaml", objects));
    ASSERT_EQ(applied.code, 0) << applied.output;
    auto table = kubectl("get configmaps");
    ASSERT_EQ(table.code, 0) << table.output;
    EXPECT_NE(table.output.find("demo"), std::string::npos) << table.output;
    auto secret = kubectl("get secret pw -o json");
    ASSERT_EQ(secret.code, 0) << secret.output;
    json s = json::parse(secret.output, nullptr, false);
    EXPECT_EQ(s["data"]["password"], "aHVudGVyMg==") << secret.output;
    EXPECT_FALSE(s.contains("stringData"));
    auto ns = kubectl("get namespaces");
    EXPECT_NE(ns.output.find("kube-system"), std::string::npos) << ns.output;
    EXPECT_EQ(kubectl("delete configmap demo").code, 0);
    EXPECT_NE(kubectl("get configmap demo").code, 0);

}

// Imperative subcommands send protobuf for built-in kinds: read for the kinds they create
// here, refused clearly for the others.
TEST_F(Kubectl, CreatesNamespacesSecretsAndConfigMaps) {
    auto ns = kubectl("create namespace team");
    ASSERT_EQ(ns.code, 0) << ns.output;
    auto secret = kubectl("create secret generic oper -n team --from-literal=password-hash='$2a$04$x\"y'");
    ASSERT_EQ(secret.code, 0) << secret.output;
    auto config = kubectl("create configmap settings -n team --from-literal=a=1 --from-literal=b=two");
    ASSERT_EQ(config.code, 0) << config.output;

    json s = json::parse(kubectl("get secret oper -n team -o json").output, nullptr, false);
    EXPECT_EQ(s["data"]["password-hash"], "JDJhJDA0JHgieQ==") << s.dump();
    EXPECT_EQ(s["type"], "Opaque");
    json c = json::parse(kubectl("get configmap settings -n team -o json --show-managed-fields").output, nullptr, false);
    EXPECT_EQ(c["data"], json({{"a", "1"}, {"b", "two"}})) << c.dump();
    EXPECT_EQ(c["metadata"]["managedFields"][0]["manager"], "kubectl-create") << c.dump();
    EXPECT_EQ(json::parse(kubectl("get namespace team -o json").output, nullptr, false)["status"]["phase"], "Active");

    auto again = kubectl("create configmap settings -n team --from-literal=a=1");
    EXPECT_NE(again.code, 0);
    EXPECT_NE(again.output.find("already exists"), std::string::npos) << again.output;

    auto deployment = kubectl("create deployment web --image=nginx");
    EXPECT_NE(deployment.code, 0);
    EXPECT_NE(deployment.output.find("Namespace, Secret and ConfigMap only"), std::string::npos) << deployment.output;
}

// Refusals reach the user as a cluster's do: kubectl prints the object, the fields at fault and
// why, and nothing is stored.
TEST_F(Kubectl, ShowsWhatTheServerRefusesAndWhy) {
    ASSERT_EQ(kubectl("apply --server-side -f " + (fs::current_path() / "test/crds/widgets.yaml").string()).code, 0);
    const char* bad_widget = R"(apiVersion: example.kube-local.dev/v1alpha1
kind: Widget
metadata: {name: bad}
spec:
  rules: {mode: medium, count: two}
)";
    auto refused = kubectl("apply --server-side -f " + write("bad-widget.yaml", bad_widget));
    EXPECT_NE(refused.code, 0);
    for (const char* expected : {"The Widget \"bad\" is invalid:",
                                 "spec.rules.count: Invalid value: \"string\": spec.rules.count in body must be of type integer: \"string\"",
                                 "spec.rules.mode: Unsupported value: \"medium\": supported values: \"fast\", \"slow\""})
        EXPECT_NE(refused.output.find(expected), std::string::npos) << expected << " in " << refused.output;
    EXPECT_NE(kubectl("get widget bad").code, 0);

    const char* bad_configmap = R"(apiVersion: v1
kind: ConfigMap
metadata: {name: labelled, labels: {tier: "front end"}}
data: {"a/b": x}
)";
    refused = kubectl("apply --server-side -f " + write("bad-configmap.yaml", bad_configmap));
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.output.find("metadata.labels: Invalid value: \"front end\""), std::string::npos) << refused.output;
    EXPECT_NE(kubectl("get configmap labelled").code, 0);
}

// A `kind: List` file (what `kubectl get -o yaml` writes for several objects) makes kubectl
// fetch /openapi/v2 in protobuf before it applies the items one by one.
TEST_F(Kubectl, AppliesTheItemsOfAList) {
    ASSERT_EQ(kubectl("apply --server-side -f " + (fs::current_path() / "test/crds/widgets.yaml").string()).code, 0);
    const char* list = R"(apiVersion: v1
kind: List
items:
- apiVersion: v1
  kind: ConfigMap
  metadata: {name: listed}
  data: {a: "1"}
- apiVersion: example.kube-local.dev/v1alpha1
  kind: Widget
  metadata: {name: listed}
  spec: {size: 2, color: red}
)";
    auto applied = kubectl("apply --server-side -f " + write("list.yaml", list));
    ASSERT_EQ(applied.code, 0) << applied.output;
    EXPECT_EQ(json::parse(kubectl("get configmap listed -o json").output, nullptr, false)["data"]["a"], "1");
    EXPECT_EQ(json::parse(kubectl("get widget listed -o json").output, nullptr, false)["spec"]["size"], 2);

    // The server still checks each item: an unknown field fails that item's apply.
    const char* bad = R"(apiVersion: v1
kind: List
items:
- apiVersion: example.kube-local.dev/v1alpha1
  kind: Widget
  metadata: {name: odd}
  spec: {size: 2, shade: red}
)";
    auto refused = kubectl("apply --server-side -f " + write("bad-list.yaml", bad));
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.output.find("unknown field"), std::string::npos) << refused.output;
    EXPECT_NE(kubectl("get widget odd").code, 0);
}

}  // namespace
}  // namespace kube_local::test
