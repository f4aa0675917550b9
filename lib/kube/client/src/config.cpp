/*
 * Works out how to reach a Kubernetes API server and returns it as one Config: server URL, TLS
 * settings, credentials, default namespace and a text naming the source. The first source that
 * applies is used: an explicit file, KUBECONFIG, the in-cluster service account, then the file
 * under HOME. Once a source is chosen, its failure is returned and no later one is tried.
 * Kubeconfig files are merged by entry name before the context is followed to its cluster and
 * user. Failures come back as config errors.
 */
#include "kube/client/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "kube/core/base64.hpp"

namespace kube {

namespace fs = std::filesystem;

namespace {

// A named entry of a kubeconfig list, with the directory of the file it came from (relative
// file names are relative to it).
struct Entry {
    YAML::Node node;
    fs::path dir;
};

// Filled by merge_file, one call per file in order of priority, and read by from_merged once every
// file is in. `files` holds the paths that parsed, for the messages.
struct Merged {
    std::map<std::string, Entry> clusters, users, contexts;
    std::optional<std::string> current_context;
    std::vector<std::string> files;
};

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Missing, null, non-scalar and empty values all give nullopt, so `token: ""` counts as no token.
// The map check comes first because looking up a key in a scalar node throws.
std::optional<std::string> scalar(const YAML::Node& n, const char* key) {
    if (!n || !n.IsMap()) return std::nullopt;
    auto v = n[key];
    if (!v || !v.IsScalar()) return std::nullopt;
    auto s = v.as<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

// What earlier files put into m is kept, so the order of the calls decides which file wins. An
// empty document is accepted and adds only its path.
std::expected<void, Error> merge_file(Merged& m, const fs::path& path) {
    auto text = read_file(path);
    if (!text) return std::unexpected(Error::config_failure("cannot read kubeconfig " + path.string()));
    YAML::Node root;
    try {
        root = YAML::Load(*text);
    } catch (const YAML::Exception& e) {
        return std::unexpected(Error::config_failure("kubeconfig " + path.string() + " is not YAML: " + e.what()));
    }
    m.files.push_back(path.string());
    if (!root || root.IsNull()) return {};
    if (!root.IsMap()) return std::unexpected(Error::config_failure("kubeconfig " + path.string() + " is not a mapping"));
    // Made absolute first: the parent of a bare "config" would be empty, while "/work/config"
    // gives "/work".
    auto dir = fs::absolute(path).parent_path();
    // An absent or null list is fine, but a list of another shape or an entry without a name fails
    // the whole file. An entry lacking `inner` is still stored, with an undefined node that
    // scalar() reads as having no fields.
    auto take = [&](const char* list, const char* inner, std::map<std::string, Entry>& into) -> std::expected<void, Error> {
        auto seq = root[list];
        if (!seq || seq.IsNull()) return {};
        if (!seq.IsSequence())
            return std::unexpected(Error::config_failure("kubeconfig " + path.string() + ": " + list + " must be a list"));
        for (const auto& item : seq) {
            auto name = scalar(item, "name");
            if (!name)
                return std::unexpected(
                    Error::config_failure("kubeconfig " + path.string() + ": an entry of " + list + " has no name"));
            into.try_emplace(*name, Entry{item[inner], dir});  // the first file to name it wins
        }
        return {};
    };
    // Node access can throw on text that parsed well, so it is caught here and reported with the
    // path.
    try {
        if (auto r = take("clusters", "cluster", m.clusters); !r) return r;
        if (auto r = take("users", "user", m.users); !r) return r;
        if (auto r = take("contexts", "context", m.contexts); !r) return r;
        if (!m.current_context) m.current_context = scalar(root, "current-context");
    } catch (const YAML::Exception& e) {
        return std::unexpected(Error::config_failure("kubeconfig " + path.string() + ": " + e.what()));
    }
    return {};
}

// With dir "/home/u/.kube", "pki/ca.crt" becomes "/home/u/.kube/pki/ca.crt"; an absolute name is
// kept.
std::string resolve(const fs::path& dir, const std::string& file) {
    fs::path p(file);
    return p.is_absolute() ? p.string() : (dir / p).string();
}

// The caller must have checked that scalar(n, key) has a value, since it is dereferenced here
// without a test.
std::expected<std::string, Error> data_field(const YAML::Node& n, const char* key, const std::string& where) {
    auto text = scalar(n, key);
    auto bytes = base64_decode(*text);
    if (!bytes) return std::unexpected(Error::config_failure(where + ": " + key + " is not base64: " + bytes.error()));
    return *bytes;
}

// Follows context to cluster to user through the merged maps, so the three may come from different
// files. A name with no entry is an error.
std::expected<Config, Error> from_merged(const Merged& m, const std::optional<std::string>& wanted) {
    std::string files;
    for (const auto& f : m.files) files += (files.empty() ? "" : ":") + f;
    // A context asked for by the caller overrides the files' current-context.
    auto context_name = wanted ? wanted : m.current_context;
    if (!context_name) return std::unexpected(Error::config_failure("no current context in kubeconfig " + files));
    auto ctx = m.contexts.find(*context_name);
    if (ctx == m.contexts.end())
        return std::unexpected(Error::config_failure("context \"" + *context_name + "\" not found in kubeconfig " + files));
    const auto& c = ctx->second.node;
    auto cluster_name = scalar(c, "cluster");
    if (!cluster_name)
        return std::unexpected(Error::config_failure("context \"" + *context_name + "\" names no cluster"));
    auto cl = m.clusters.find(*cluster_name);
    if (cl == m.clusters.end())
        return std::unexpected(Error::config_failure("cluster \"" + *cluster_name + "\" not found in kubeconfig " + files));

    Config cfg;
    cfg.source = "kubeconfig " + files + " (context " + *context_name + ")";
    cfg.default_namespace = scalar(c, "namespace");
    const auto& cn = cl->second.node;
    std::string where = "cluster \"" + *cluster_name + "\"";
    auto server = scalar(cn, "server");
    if (!server) return std::unexpected(Error::config_failure(where + " has no server"));
    cfg.server = *server;
    while (!cfg.server.empty() && cfg.server.back() == '/') cfg.server.pop_back();
    if (cfg.server.rfind("https://", 0) != 0 && cfg.server.rfind("http://", 0) != 0)
        return std::unexpected(Error::config_failure(where + ": server " + cfg.server + " is not an http(s) URL"));
    // Inline data wins over a file name. The file is relative to the kubeconfig that defined this
    // cluster, which need not be the one that defined the context.
    if (scalar(cn, "certificate-authority-data")) {
        auto d = data_field(cn, "certificate-authority-data", where);
        if (!d) return std::unexpected(d.error());
        cfg.tls.ca_pem = *d;
    } else if (auto f = scalar(cn, "certificate-authority")) {
        cfg.tls.ca_file = resolve(cl->second.dir, *f);
    }
    // Only the exact text "true" turns verification off; "True" or "yes" does not.
    if (auto v = scalar(cn, "insecure-skip-tls-verify")) cfg.tls.insecure_skip_verify = *v == "true";
    cfg.tls.server_name = scalar(cn, "tls-server-name");
    if (scalar(cn, "proxy-url")) return std::unexpected(Error::config_failure(where + ": proxy-url is not supported"));

    auto user_name = scalar(c, "user");
    if (!user_name) return cfg;  // anonymous
    auto us = m.users.find(*user_name);
    if (us == m.users.end())
        return std::unexpected(Error::config_failure("user \"" + *user_name + "\" not found in kubeconfig " + files));
    const auto& un = us->second.node;
    where = "user \"" + *user_name + "\"";
    // The mere presence of one of these keys is refused, even next to a usable token. `un` is
    // tested first because IsMap throws on the undefined node of an entry without a `user`.
    for (const char* unsupported : {"exec", "auth-provider", "username", "password"}) {
        if (un && un.IsMap() && un[unsupported])
            return std::unexpected(Error::config_failure(where + ": authentication by " + unsupported + " is not supported"));
    }
    if (scalar(un, "client-certificate-data")) {
        auto d = data_field(un, "client-certificate-data", where);
        if (!d) return std::unexpected(d.error());
        cfg.tls.client_cert_pem = *d;
    } else if (auto f = scalar(un, "client-certificate")) {
        cfg.tls.client_cert_file = resolve(us->second.dir, *f);
    }
    // Chosen apart from the certificate, so inline certificate data can go with a key file.
    if (scalar(un, "client-key-data")) {
        auto d = data_field(un, "client-key-data", where);
        if (!d) return std::unexpected(d.error());
        cfg.tls.client_key_pem = *d;
    } else if (auto f = scalar(un, "client-key")) {
        cfg.tls.client_key_file = resolve(us->second.dir, *f);
    }
    // tokenFile counts only when token is absent or empty, and only its path is kept here.
    if (auto t = scalar(un, "token")) {
        cfg.token = *t;
    } else if (auto f = scalar(un, "tokenFile")) {
        cfg.token_file = resolve(us->second.dir, *f);
    }
    return cfg;
}

// Empty parts are skipped: "a::b:" gives "a" and "b". At the last part `end` is the size, so
// `start` becomes size + 1 and the loop stops.
std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Strips the end only; leading blanks stay.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

}  // namespace

Environment Environment::process() {
    Environment env;
    env.getenv = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    return env;
}

// Earlier paths have priority, and the first file that cannot be read or parsed fails the whole
// load.
std::expected<Config, Error> load_kubeconfig(const std::vector<std::string>& paths,
                                             const std::optional<std::string>& context) {
    Merged m;
    for (const auto& p : paths)
        if (auto r = merge_file(m, p); !r) return std::unexpected(r.error());
    return from_merged(m, context);
}

std::expected<Config, Error> load_in_cluster(const Environment& env) {
    auto host = env.getenv("KUBERNETES_SERVICE_HOST");
    auto port = env.getenv("KUBERNETES_SERVICE_PORT");
    if (!host || host->empty() || !port || port->empty())
        return std::unexpected(Error::config_failure("not in a cluster: KUBERNETES_SERVICE_HOST or _PORT is not set"));
    fs::path dir(env.service_account_dir);
    Config cfg;
    bool v6 = host->find(':') != std::string::npos;
    cfg.server = "https://" + (v6 ? "[" + *host + "]" : *host) + ":" + *port;
    cfg.source = "in-cluster";
    auto token = dir / "token";
    auto ca = dir / "ca.crt";
    if (!fs::exists(token))
        return std::unexpected(Error::config_failure("in-cluster token file " + token.string() + " does not exist"));
    if (!fs::exists(ca))
        return std::unexpected(Error::config_failure("in-cluster CA file " + ca.string() + " does not exist"));
    // The path is stored, not the token, so a token replaced on disk can be picked up later.
    cfg.token_file = token.string();
    cfg.tls.ca_file = ca.string();
    // This file is optional: if it is absent or blank, default_namespace is left alone.
    if (auto ns = read_file(dir / "namespace")) {
        auto t = trim(*ns);
        if (!t.empty()) cfg.default_namespace = t;
    }
    return cfg;
}

std::expected<Config, Error> load_config(const ConfigOptions& options, const Environment& env) {
    if (options.kubeconfig) {
        if (!fs::exists(*options.kubeconfig))
            return std::unexpected(Error::config_failure("kubeconfig " + *options.kubeconfig + " does not exist"));
        return load_kubeconfig({*options.kubeconfig}, options.context);
    }
    // An empty KUBECONFIG counts as unset. Listed files that do not exist are skipped, and it is
    // an error only when none is left.
    if (auto list = env.getenv("KUBECONFIG"); list && !list->empty()) {
        std::vector<std::string> existing;
        for (const auto& p : split_list(*list))
            if (fs::exists(p)) existing.push_back(p);
        if (existing.empty())
            return std::unexpected(Error::config_failure("none of the files in KUBECONFIG exist: " + *list));
        return load_kubeconfig(existing, options.context);
    }
    auto host = env.getenv("KUBERNETES_SERVICE_HOST");
    auto port = env.getenv("KUBERNETES_SERVICE_PORT");
    // Both variables must be non-empty, or the search goes on to HOME. options.context plays no
    // part in this branch.
    if (host && !host->empty() && port && !port->empty()) return load_in_cluster(env);
    if (auto home = env.getenv("HOME"); home && !home->empty()) {
        auto p = fs::path(*home) / ".kube" / "config";
        if (fs::exists(p)) return load_kubeconfig({p.string()}, options.context);
    }
    return std::unexpected(Error::config_failure(
        "no cluster configuration found (tried --kubeconfig, KUBECONFIG, the in-cluster service account, ~/.kube/config)"));
}

}  // namespace kube
