#include "kube_local/testing.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kube_local::testing {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::expected<std::unique_ptr<LocalServer>, std::string> LocalServer::start(LocalServerOptions options) {
    std::unique_ptr<LocalServer> server(new LocalServer());
    std::string tmpl = (std::filesystem::temp_directory_path() / "kube-local-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return std::unexpected(std::string("cannot make a temporary folder"));
    server->dir_ = tmpl;
    std::string port_file = tmpl + "/address";
    const char* env_binary = std::getenv("KUBE_LOCAL_BINARY");
    std::string binary = env_binary && *env_binary ? env_binary : KUBE_LOCAL_BINARY;

    std::vector<std::string> args = {binary, "--listen", "127.0.0.1:0", "--port-file", port_file,
                                     "--bookmark-interval", std::to_string(options.bookmark_interval_seconds),
                                     "--log-level", options.log_level};
    // Without --crds the program would pick up deploy/crds of the working folder: point it at
    // an empty folder instead, so a test gets exactly what it asked for.
    std::string crds = options.crds;
    if (crds.empty()) {
        crds = tmpl + "/no-crds";
        std::filesystem::create_directory(crds);
    }
    args.insert(args.end(), {"--crds", crds});
    if (!options.routes) args.push_back("--without-routes");
    if (options.create_namespaces) args.push_back("--create-namespaces");
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

    std::string log = server->log_path();
    pid_t pid = fork();
    if (pid < 0) return std::unexpected(std::string("fork failed"));
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    server->pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
        if (std::filesystem::exists(port_file)) break;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            server->pid_ = -1;
            return std::unexpected("kube-local exited before listening: " + read_file(log));
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected("kube-local did not start within 60 s: " + read_file(log));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string address = read_file(port_file);
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
    server->address_ = address;
    server->port_ = std::stoi(address.substr(address.rfind(':') + 1));
    return server;
}

LocalServer::~LocalServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string LocalServer::log_text() const { return read_file(log_path()); }

std::string LocalServer::write_kubeconfig(const std::string& namespace_name) const {
    std::string path = dir_ + "/kubeconfig";
    std::ofstream out(path);
    out << "apiVersion: v1\nkind: Config\nclusters:\n- name: local\n  cluster:\n    server: " << url()
        << "\nusers:\n- name: local\n  user: {}\ncontexts:\n- name: local\n  context:\n    cluster: local\n"
        << "    user: local\n    namespace: " << namespace_name << "\ncurrent-context: local\npreferences: {}\n";
    return path;
}

}  // namespace kube_local::testing
