/*
 * Exercises load_kubeconfig and load_config on files written to a scratch directory, with
 * environment variables served from a map so that the machine's own KUBECONFIG or HOME can't
 * change a result. Most checks are tables: a row gives the input and either the expected Config or
 * a fragment the error text must contain. The Kubeconfig tests pass file paths straight to
 * load_kubeconfig and cover a document's contents. The ConfigSearch test goes through load_config
 * and pins the order in which sources are tried.
 */
#include "kube/client/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kube/core/base64.hpp"

namespace kube {
namespace {

namespace fs = std::filesystem;

// Scratch directory tied to a scope: the constructor makes it and the destructor deletes
// everything in it. Paths are handed out as plain strings, so a load must happen while the object
// is alive.
class TempDir {
public:
    TempDir() {
        // The process id separates test processes running side by side and the counter separates
        // instances within one process: process 4242 gets kube-config-test-4242-0, then
        // kube-config-test-4242-1.
        path_ = fs::temp_directory_path() / ("kube-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        // Process ids are reused, so a killed run may have left a directory of this name. Its
        // files must not leak into the new test.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string write(const std::string& name, const std::string& text) const {
        auto p = path_ / name;
        // The name may contain directories: "home/.kube/config" needs home/.kube to exist before
        // the stream can create the file.
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the next load sees the full
        // text. Opening truncates, so writing a name again replaces the old contents.
        std::ofstream(p) << text;
        return p.string();
    }
    // Only builds the path and never touches the disk, so it also serves for files that must be
    // missing.
    std::string path(const std::string& name = "") const { return (path_ / name).string(); }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// A name that isn't in vars gives nullopt, as an unset variable would. The lambda captures the map
// by value, so the Environment stays usable after the argument is gone.
Environment env_of(std::map<std::string, std::string> vars, std::string sa_dir = "/nonexistent") {
    Environment env;
    env.getenv = [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    env.service_account_dir = std::move(sa_dir);
    return env;
}

// Covers the variants through its contexts: a token, a client certificate, a token file and no
// user at all. The relative paths in it are there to show which directory they are resolved
// against.
const char* two_contexts = R"(apiVersion: v1
kind: Config
clusters:
- name: prod
  cluster:
    server: https://10.0.0.1:6443/
    certificate-authority-data: Q0EtUEVN
    tls-server-name: kubernetes.default
- name: local
  cluster:
    server: http://127.0.0.1:8001
    insecure-skip-tls-verify: true
users:
- name: robot
  user:
    token: s3cret
- name: admin
  user:
    client-certificate: certs/admin.crt
    client-key-data: S0VZLVBFTQ==
- name: rotating
  user:
    tokenFile: token
contexts:
- name: prod
  context: {cluster: prod, user: robot, namespace: tenants}
- name: admin
  context: {cluster: prod, user: admin}
- name: local
  context: {cluster: local, user: rotating}
- name: anonymous
  context: {cluster: local}
current-context: prod
)";

// Loads one file once per row and varies only the requested context. With nullopt the document's
// own current-context, prod, decides.
TEST(Kubeconfig, ContextsAndAuthVariants) {
    TempDir dir;
    auto file = dir.write("config", two_contexts);
    struct Case {
        const char* name;
        std::optional<std::string> context;
        std::function<void(const Config&)> check;
    };
    const Case cases[] = {
        {"current context: token and CA data", std::nullopt,
         [&](const Config& c) {
             // The document gives this server with a trailing slash, which the loader drops.
             EXPECT_EQ(c.server, "https://10.0.0.1:6443");
             EXPECT_EQ(c.tls.ca_pem, "CA-PEM");
             EXPECT_EQ(c.tls.server_name, "kubernetes.default");
             EXPECT_EQ(c.token, "s3cret");
             EXPECT_EQ(c.default_namespace, "tenants");
             EXPECT_NE(c.source.find("(context prod)"), std::string::npos);
         }},
        {"client certificate file relative to the kubeconfig", "admin",
         [&](const Config& c) {
             // The document says certs/admin.crt, which is resolved against the kubeconfig's
             // directory, not the working directory. That file is never written here, so loading
             // must succeed without it; the same goes for the token file below.
             EXPECT_EQ(c.tls.client_cert_file, dir.path("certs/admin.crt"));
             EXPECT_EQ(c.tls.client_key_pem, "KEY-PEM");
             // The admin user has no token and its context no namespace. Both must stay unset.
             EXPECT_FALSE(c.token);
             EXPECT_FALSE(c.default_namespace);
         }},
        {"plain http with a token file", "local",
         [&](const Config& c) {
             EXPECT_EQ(c.server, "http://127.0.0.1:8001");
             EXPECT_TRUE(c.tls.insecure_skip_verify);
             EXPECT_EQ(c.token_file, dir.path("token"));
         }},
        {"no user", "anonymous", [&](const Config& c) { EXPECT_FALSE(c.token || c.token_file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = load_kubeconfig({file}, c.context);
        // Has to be an ASSERT: check dereferences the result, which holds no Config after a failed
        // load.
        ASSERT_TRUE(cfg) << cfg.error().text();
        c.check(*cfg);
    }
}

// The rows get steadily further through loading: the YAML, the context, its cluster, the server,
// then the credentials. Each document is complete up to the point its row tests, so that an
// earlier check can't answer first.
TEST(Kubeconfig, BadFilesGiveClearErrors) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string yaml;
        std::optional<std::string> context;
        const char* text_part;
    };
    const Case cases[] = {
        {"not yaml", "clusters: [unclosed", std::nullopt, "is not YAML"},
        {"no current context", "clusters: []\n", std::nullopt, "no current context"},
        {"unknown context", two_contexts, "nope", "context \"nope\" not found"},
        {"unknown cluster", "contexts:\n- name: a\n  context: {cluster: x}\ncurrent-context: a\n", std::nullopt,
         "cluster \"x\" not found"},
        {"no server", "clusters:\n- name: x\n  cluster: {}\ncontexts:\n- name: a\n  context: {cluster: x}\ncurrent-context: a\n",
         std::nullopt, "has no server"},
        {"bad base64",
         "clusters:\n- name: x\n  cluster: {server: 'https://h', certificate-authority-data: '***'}\n"
         "contexts:\n- name: a\n  context: {cluster: x}\ncurrent-context: a\n",
         std::nullopt, "certificate-authority-data is not base64"},
        {"exec auth",
         "clusters:\n- name: x\n  cluster: {server: 'https://h'}\nusers:\n- name: u\n  user: {exec: {command: aws}}\n"
         "contexts:\n- name: a\n  context: {cluster: x, user: u}\ncurrent-context: a\n",
         std::nullopt, "authentication by exec is not supported"},
        {"not a URL",
         "clusters:\n- name: x\n  cluster: {server: 'h:6443'}\ncontexts:\n- name: a\n  context: {cluster: x}\n"
         "current-context: a\n",
         std::nullopt, "not an http(s) URL"},
        {"entry without a name", "clusters:\n- cluster: {server: 'https://h'}\n", std::nullopt, "has no name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = dir.write("config", c.yaml);
        auto cfg = load_kubeconfig({file}, c.context);
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().kind, ErrorKind::config);
        EXPECT_NE(cfg.error().text().find(c.text_part), std::string::npos) << cfg.error().text();
    }
}

// Entries merge by name and the first file wins. Here current-context x comes from a, context x is
// found only in b, and its cluster c is taken from a again, although b defines c too.
TEST(Kubeconfig, MergedListFirstFileWins) {
    TempDir dir;
    auto first = dir.write("a", "clusters:\n- name: c\n  cluster: {server: 'http://first'}\ncurrent-context: x\n");
    auto second = dir.write("b",
                            "clusters:\n- name: c\n  cluster: {server: 'http://second'}\n"
                            "contexts:\n- name: x\n  context: {cluster: c}\n- name: y\n  context: {cluster: c}\n"
                            "current-context: y\n");
    auto cfg = load_kubeconfig({first, second});
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->server, "http://first");  // cluster c from the first file
    EXPECT_NE(cfg->source.find("(context x)"), std::string::npos);
}

// Every source names a different server, so the server in the result tells which source won. The
// order is the flag, KUBECONFIG, in-cluster, then home.
TEST(ConfigSearch, FirstFoundWins) {
    TempDir dir;
    auto flag_file = dir.write("flag", "clusters:\n- name: c\n  cluster: {server: 'http://flag'}\n"
                                       "contexts:\n- name: x\n  context: {cluster: c}\ncurrent-context: x\n");
    auto env_file = dir.write("env", "clusters:\n- name: c\n  cluster: {server: 'http://env'}\n"
                                     "contexts:\n- name: x\n  context: {cluster: c}\ncurrent-context: x\n");
    dir.write("home/.kube/config", "clusters:\n- name: c\n  cluster: {server: 'http://home'}\n"
                                   "contexts:\n- name: x\n  context: {cluster: c}\ncurrent-context: x\n");
    auto sa = dir.path("sa");
    dir.write("sa/token", "tok\n");
    dir.write("sa/ca.crt", "CA");
    dir.write("sa/namespace", "tenant-ns\n");
    std::map<std::string, std::string> in_cluster{{"KUBERNETES_SERVICE_HOST", "10.96.0.1"},
                                                  {"KUBERNETES_SERVICE_PORT", "443"}};

    struct Case {
        const char* name;
        ConfigOptions options;
        std::map<std::string, std::string> env;
        const char* server;
    };
    // insert keeps an entry that is already there, so on a shared key the value from a would win.
    // The maps joined here have no key in common.
    auto with = [](std::map<std::string, std::string> a, std::map<std::string, std::string> b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    // The KUBECONFIG row starts its list with a missing file to show that such entries are skipped
    // while another exists. The IPv6 row expects brackets, because in fd00::1:443 the port could
    // not be told from the address.
    const Case cases[] = {
        {"flag beats everything", {.kubeconfig = flag_file},
         with(in_cluster, {{"KUBECONFIG", env_file}, {"HOME", dir.path("home")}}), "http://flag"},
        {"KUBECONFIG beats in-cluster", {}, with(in_cluster, {{"KUBECONFIG", "/missing:" + env_file}}), "http://env"},
        {"in-cluster beats home", {}, with(in_cluster, {{"HOME", dir.path("home")}}), "https://10.96.0.1:443"},
        {"home last", {}, {{"HOME", dir.path("home")}}, "http://home"},
        {"IPv6 service host", {}, {{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
         "https://[fd00::1]:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service account directory is filled for every row, so the files alone don't select
        // in-cluster: the "home last" row has them too, but without the service variables it ends
        // at home.
        auto cfg = load_config(c.options, env_of(c.env, sa));
        ASSERT_TRUE(cfg) << cfg.error().text();
        EXPECT_EQ(cfg->server, c.server);
    }

    // The token and CA come back as paths, while the namespace file is read and loses its newline:
    // "tenant-ns\n" gives tenant-ns.
    auto cluster = load_config({}, env_of(in_cluster, sa));
    ASSERT_TRUE(cluster);
    EXPECT_EQ(cluster->token_file, dir.path("sa/token"));
    EXPECT_EQ(cluster->tls.ca_file, dir.path("sa/ca.crt"));
    EXPECT_EQ(cluster->default_namespace, "tenant-ns");
    EXPECT_EQ(cluster->source, "in-cluster");

    struct Bad {
        const char* name;
        ConfigOptions options;
        std::map<std::string, std::string> env;
        std::string sa_dir;
        const char* text_part;
    };
    // A missing flag file or a KUBECONFIG without any existing file has its own message, distinct
    // from the general one in the last row. The in-cluster row points at a directory that is never
    // created, so there is no token to find.
    const Bad bad[] = {
        {"missing flag file", {.kubeconfig = dir.path("nope")}, {}, sa, "does not exist"},
        {"KUBECONFIG of missing files", {}, {{"KUBECONFIG", "/a:/b"}}, sa, "none of the files in KUBECONFIG exist"},
        {"in-cluster without token", {}, in_cluster, dir.path("empty"), "token file"},
        {"nothing at all", {}, {}, sa, "no cluster configuration found"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        auto cfg = load_config(b.options, env_of(b.env, b.sa_dir));
        ASSERT_FALSE(cfg);
        EXPECT_NE(cfg.error().text().find(b.text_part), std::string::npos) << cfg.error().text();
    }
}

}  // namespace
}  // namespace kube
