#pragma once
// Starts the kube-local program for a test: on a free loopback port, in its own temporary
// folder, stopped (SIGTERM, then SIGKILL) when the handle goes away. Tests of the client, the
// runtime and the operators use it as their cluster.
//
//   auto server = kube_local::testing::LocalServer::start({.crds = "deploy/crds"});
//   ASSERT_TRUE(server) << server.error();
//   client_for((*server)->url());
//
// The program is the one this build made (or $KUBE_LOCAL_BINARY). Its log goes to
// `log_path()` so a failing test can show it.

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kube_local::testing {

struct LocalServerOptions {
    std::string crds{};  // folder of CRD manifests; empty: none
    bool routes = true;
    bool create_namespaces = false;
    double bookmark_interval_seconds = 0.2;
    // Debug (a line per request) helps a failing test; a bench asks for less.
    std::string log_level = "debug";
    std::vector<std::string> extra_args{};
};

class LocalServer {
public:
    static std::expected<std::unique_ptr<LocalServer>, std::string> start(LocalServerOptions options = {});
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    const std::string& address() const { return address_; }  // 127.0.0.1:<port>
    std::string url() const { return "http://" + address_; }
    int port() const { return port_; }
    int pid() const { return pid_; }  // the server's process, for benches that read its /proc
    const std::string& directory() const { return dir_; }
    std::string log_path() const { return dir_ + "/kube-local.log"; }
    std::string log_text() const;

    // Writes a kubeconfig for http://<address> with `namespace_name` as the context's default;
    // answers its path (inside directory()).
    std::string write_kubeconfig(const std::string& namespace_name = "default") const;

private:
    LocalServer() = default;
    int pid_ = -1;
    int port_ = 0;
    std::string address_;
    std::string dir_;
};

}  // namespace kube_local::testing
