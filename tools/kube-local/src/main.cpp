// kube-local: a Kubernetes API server on loopback for tests and the demo.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "kube_local/api.hpp"
#include "kube_local/yaml_json.hpp"
#include "log/cli.hpp"
#include "log/log.hpp"
#include "server.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Registers every CustomResourceDefinition found in the folder's YAML/JSON files.
bool load_crds(kube_local::Store& store, const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    // With an error_code the iterator starts at the end when the folder cannot be opened, so the
    // loop is skipped and ec is checked after it. Subfolders are not searched.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        auto ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml" || ext == ".json")) files.push_back(entry.path());
    }
    if (ec) {
        logging::error("cannot read crd folder", {{"path", dir.string()}, {"error", ec.message()}});
        return false;
    }
    // Directory order is unspecified; sorting makes registration order, and the file blamed first
    // for an error, the same on each run.
    std::sort(files.begin(), files.end());
    // The Registry constructor adds this kind at v1, which is why the pointer is dereferenced
    // below without a null test.
    auto crd_kind = store.registry().find("apiextensions.k8s.io", "v1", "customresourcedefinitions");
    for (const auto& file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        auto docs = kube_local::parse_yaml_documents(text.str());
        if (!docs) {
            logging::error("cannot parse crd file", {{"path", file.string()}, {"error", docs.error()}});
            return false;
        }
        for (auto& doc : *docs) {
            // One file may hold several YAML documents. Others, such as a Namespace next to its
            // CRD, are skipped with a warning and do not fail the load.
            if (!doc.is_object() || doc.value("kind", "") != "CustomResourceDefinition") {
                logging::warn("skipping a document that is not a crd", {{"path", file.string()}});
                continue;
            }
            auto name = doc.value("/metadata/name"_json_pointer, std::string());
            kube_local::WriteOptions write{"apiextensions.k8s.io/v1", "kube-local", "", false, ""};
            // The manifest goes through the store as an apply patch instead of straight into the
            // registry. The first failure ends the load, and main then exits with 1.
            auto r = store.patch(*crd_kind, "", name, kube_local::PatchType::apply, doc.dump(), write, true);
            if (!r) {
                logging::error("cannot register crd",
                               {{"path", file.string()}, {"name", name}, {"error", r.error().message}});
                return false;
            }
            logging::info("registered crd", {{"name", name}});
        }
    }
    return true;
}

}  // namespace

// Startup order matters: parse options, bind, publish the address, load CRDs, write the port file,
// then serve. Exit code 2 means a bad --listen value and 1 a failed bind, CRD load or port file;
// CLI11 supplies its own codes for other option errors.
int main(int argc, char** argv) {
    CLI::App app{"kube-local: a Kubernetes API server on loopback for tests and the demo"};
    logging::Options log_options;
    logging::add_options(app, log_options);
    std::string listen = "127.0.0.1:0";
    std::string port_file;
    std::string crds;
    bool without_routes = false;
    bool create_namespaces = false;
    double bookmark_interval = 5.0;
    int watch_timeout = 1800;
    std::size_t history = 10000;
    // For each option the command line wins over the environment variable, which wins over the
    // default. Range checks apply to values from the environment too.
    app.add_option("--listen", listen, "address to listen on, host:port (port 0 picks a free one)")
        ->envname("KUBE_LOCAL_LISTEN")
        ->capture_default_str();
    app.add_option("--port-file", port_file, "write the bound host:port to this file once listening")
        ->envname("KUBE_LOCAL_PORT_FILE");
    app.add_option("--crds", crds, "folder of CustomResourceDefinition manifests (default deploy/crds if present)")
        ->envname("KUBE_LOCAL_CRDS");
    app.add_flag("--without-routes", without_routes, "do not serve the OpenShift Route API (route.openshift.io)")
        ->envname("KUBE_LOCAL_WITHOUT_ROUTES");
    app.add_flag("--create-namespaces", create_namespaces, "create missing namespaces on first write instead of 404")
        ->envname("KUBE_LOCAL_CREATE_NAMESPACES");
    app.add_option("--bookmark-interval", bookmark_interval, "seconds between BOOKMARK events on watches")
        ->envname("KUBE_LOCAL_BOOKMARK_INTERVAL")
        ->check(CLI::Range(0.01, 3600.0))
        ->capture_default_str();
    app.add_option("--watch-timeout", watch_timeout, "seconds a watch lasts when the client names no timeoutSeconds")
        ->envname("KUBE_LOCAL_WATCH_TIMEOUT")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    app.add_option("--history", history, "watch events kept for resuming watches; older resourceVersions get 410")
        ->envname("KUBE_LOCAL_HISTORY")
        ->check(CLI::Range(1, 10000000))
        ->capture_default_str();
    // This macro returns from main on --help or a bad option, so the code below sees parsed and
    // range-checked values.
    CLI11_PARSE(app, argc, argv);
    logging::apply(log_options);

    // The last colon separates the port because an IPv6 host contains colons itself: "[::1]:8080"
    // splits into "[::1]" and "8080".
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "--listen must be host:port\n";
        return 2;
    }
    std::string host = listen.substr(0, colon);
    // make_address wants the bare form, so "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    // Parses a literal address and does no name lookup, so "localhost:8080" is refused with exit
    // code 2.
    auto address = boost::asio::ip::make_address(host, ec);
    // Stays -1 when stoi throws, for example on an empty port or one too large for int, so the
    // range test below covers those cases as well.
    int port = -1;
    try {
        port = std::stoi(listen.substr(colon + 1));
    } catch (...) {
    }
    if (ec || port < 0 || port > 65535) {
        std::cerr << "--listen must be an IP address and a port, got \"" << listen << "\"\n";
        return 2;
    }

    // Built from the bottom up: registry, store, api, server, each handed the one before it. The
    // flag is negated because the option turns routes off while the registry's field turns them
    // on.
    kube_local::Registry registry({.openshift_routes = !without_routes});
    kube_local::Store store(registry, {.history_limit = history, .create_namespaces = create_namespaces});
    // The hint of 1 tells Asio that a single thread runs this context, which holds as io.run() is
    // called just once, on the main thread.
    boost::asio::io_context io(1);
    kube_local::ServerOptions server_options;
    // Converts to whole milliseconds, dropping any fraction: 5.0 gives 5000. The option's lower
    // limit of 0.01 gives 10, so the interval cannot become zero.
    server_options.bookmark_interval = std::chrono::milliseconds(static_cast<long>(bookmark_interval * 1000));
    server_options.watch_timeout = std::chrono::seconds(watch_timeout);
    kube_local::Api api(store);
    kube_local::Server server(io, api, server_options);
    boost::asio::ip::tcp::endpoint bound;
    try {
        // The returned endpoint carries the real port, which matters when port 0 was asked for.
        // The address shown and handed to the api is built from it.
        bound = server.listen({address, static_cast<unsigned short>(port)});
    } catch (const std::exception& e) {
        std::cerr << "cannot listen on " << listen << ": " << e.what() << "\n";
        return 1;
    }
    // Puts the brackets back around IPv6, so the printed text has the same host:port form that
    // --listen accepts.
    std::string shown = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    shown += ":" + std::to_string(bound.port());
    api.set_address(shown);
    // The address is the first line on stdout; nothing is served before io.run(), and the
    // port file (readiness for tests) appears only once the CRDs are in.
    std::cout << shown << std::endl;
    // The default folder is relative to the working directory and may be absent. A folder named
    // explicitly must be readable, or startup fails.
    if (crds.empty() && fs::is_directory("deploy/crds")) crds = "deploy/crds";
    if (!crds.empty() && !load_crds(store, crds)) return 1;
    if (!port_file.empty()) {
        // Written under a temporary name and renamed, so a reader never sees half of it.
        std::string tmp = port_file + ".tmp";
        {
            // The inner block closes the stream, and so flushes it, before the rename. The
            // temporary file sits beside the target, which keeps the rename within one directory.
            std::ofstream out(tmp);
            out << shown << "\n";
        }
        fs::rename(tmp, port_file, ec);
        if (ec) {
            std::cerr << "cannot write " << port_file << ": " << ec.message() << "\n";
            return 1;
        }
    }
    logging::info("listening", {{"address", shown}, {"routes", !without_routes}});

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // The handler runs inside io.run(), not in signal context, so it may call stop() freely. The
    // wait is armed once, and the first SIGINT or SIGTERM ends the loop.
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    // Writing to a connection the client has closed would otherwise kill the process; ignored, it
    // shows up as a write error.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocks here for the server's whole working life and returns after io.stop().
    io.run();
    logging::info("stopped");
    // The objects go with the process: freeing thousands of trees node by node took as long
    // as a few hundred writes, on every stop. exit() leaves main's objects as they are (its
    // frame stays, so nothing counts as leaked) and still flushes the streams.
    std::exit(0);
}
