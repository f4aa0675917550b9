#pragma once
// Where the cluster is and how to authenticate, found the way kubectl and controllers do.
// First found wins:
//   1. `--kubeconfig PATH` (ConfigOptions::kubeconfig): that file, which must exist;
//   2. KUBECONFIG: a ':'-separated list of files, merged (the first file to set a value or a
//      name wins; missing files are skipped, but at least one must exist);
//   3. the in-cluster service account, when KUBERNETES_SERVICE_HOST and _PORT are both set:
//      https://host:port, ca.crt, and the token file (re-read as it rotates);
//   4. ~/.kube/config, when it exists.
// In a kubeconfig the context is ConfigOptions::context or the current context. Supported:
// server (https:// or http://), certificate-authority(-data), insecure-skip-tls-verify,
// tls-server-name, client-certificate(-data) and client-key(-data), token and tokenFile.
// Relative file names are relative to the kubeconfig file that names them. A user with
// another method (exec, auth-provider, username/password) is an error, not a silent
// anonymous client.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "kube/client/error.hpp"

namespace kube {

struct Config {
    std::string server;  // "https://10.0.0.1:443", without a trailing '/'
    http::TlsOptions tls{};
    std::optional<std::string> token{};
    // Read before requests and again whenever it changes (projected tokens rotate).
    std::optional<std::string> token_file{};
    // The context's namespace, or the pod's namespace in a cluster.
    std::optional<std::string> default_namespace{};
    // Where the settings came from, for logs: "kubeconfig /x (context y)", "in-cluster".
    std::string source{};
};

struct ConfigOptions {
    std::optional<std::string> kubeconfig{};
    std::optional<std::string> context{};
};

// What the search reads from the process; tests give their own.
struct Environment {
    std::function<std::optional<std::string>(const std::string& name)> getenv;
    std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";

    static Environment process();
};

std::expected<Config, Error> load_config(const ConfigOptions& options, const Environment& env = Environment::process());

// One kubeconfig or a merged list of them (the first file to set a value wins).
std::expected<Config, Error> load_kubeconfig(const std::vector<std::string>& paths,
                                             const std::optional<std::string>& context = std::nullopt);

std::expected<Config, Error> load_in_cluster(const Environment& env);

}  // namespace kube
