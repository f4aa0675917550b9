// How the network operator copes with many networks at once. The operator binary runs against the
// local API server; once its controller is ready, N ErgoNetworks (TLS listener, Certificate,
// Route, an IRC operator Secret) are created at once. Figures: the time until every one is Ready
// (followed on a watch), the operator's API requests per pass (by verb and kind, from the server's
// request log), its CPU seconds per pass (from /proc) and its peak RSS, and beside them the API
// server's CPU seconds.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kube/client/client.hpp"
#include "kube/client/config.hpp"
#include "kube_local/testing.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const kube::Resource networks{"irc.hosting.dev", "v1alpha1", "ErgoNetwork", "ergonetworks", true};
const kube::Resource secrets{"", "v1", "Secret", "secrets", true};
const kube::Resource namespaces{"", "v1", "Namespace", "namespaces", false};
const std::string NS = "bench";

json network(int i) {
    const std::string name = "net" + std::to_string(i);
    const std::string host = name + ".bench.example";
    return {{"apiVersion", "irc.hosting.dev/v1alpha1"},
            {"kind", "ErgoNetwork"},
            {"metadata", {{"name", name}, {"namespace", NS}}},
            {"spec",
             {{"hostname", host},
              {"listeners", json::array({{{"address", ":6697"}, {"tls", true}}, {{"address", ":6667"}, {"tls", false}}})},
              {"tls", {{"issuerRef", {{"name", "bench"}, {"kind", "ClusterIssuer"}}}, {"dnsNames", json::array({host})}}},
              {"route", {{"host", host}}},
              {"operCredentials", {{"secretName", "bench-oper"}}}}}};
}

struct Cpu {
    double user = 0;
    double system = 0;
    double total() const { return user + system; }
    Cpu operator-(const Cpu& o) const { return {user - o.user, system - o.system}; }
};

// Fields 10 (minor faults), 14 and 15 (utime, stime) of /proc/<pid>/stat.
struct ProcStat {
    long minor_faults = 0;
    long utime = 0;
    long stime = 0;
};

ProcStat proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    ProcStat out;
    // `rest` starts at field 3.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 10) out.minor_faults = std::stol(field);
        if (i == 14) out.utime = std::stol(field);
        if (i == 15) out.stime = std::stol(field);
    }
    return out;
}

Cpu cpu_seconds(pid_t pid) {
    const auto stat = proc_stat(pid);
    const auto hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {static_cast<double>(stat.utime) / hz, static_cast<double>(stat.stime) / hz};
}

// A number field of /proc/<pid>/status (kB for the memory fields).
long status_value(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<json> local(const kube::Client& client, boost::beast::http::verb method, std::string path) {
    kube::Client::Request r;
    r.method = method;
    r.path_and_query = std::move(path);
    auto answer = co_await client.send(r);
    if (!answer) throw std::runtime_error(answer.error().text());
    co_return *answer;
}

// The kind a request addressed, from its path: ".../namespaces/bench/<plural>[/<name>[/status]]".
std::string request_kind(const std::string& path) {
    const auto at = path.find("/namespaces/" + NS + "/");
    if (at == std::string::npos) {
        auto last = path.rfind('/');
        return path.substr(last + 1);
    }
    std::string rest = path.substr(at + 12 + NS.size() + 1);
    const auto slash = rest.find('/');
    std::string plural = rest.substr(0, slash);
    if (rest.size() > 7 && rest.ends_with("/status")) plural += "/status";
    return plural;
}

struct Figures {
    bool ok = false;
    double seconds_to_ready = 0;
    std::map<std::string, long> requests;  // "METHOD kind" -> count, the operator's only
    std::map<std::string, double> served_ms;  // "METHOD kind" -> the server's time on them
    long operator_requests = 0;
    long passes = 0;
    double served_own_ms = 0;  // the server's time answering the bench's creates, by its clock
    double served_operator_ms = 0;  // and the operator's requests
    Cpu cpu;
    Cpu server_cpu;  // the API server's, over the same span
    long server_faults = 0;  // pages the API server touched for the first time, over the same span
    long server_peak_rss_kb = 0;
    long sleeps = 0;  // times the operator waited for the kernel to wake it
    long faults = 0;  // pages the operator touched for the first time
    long peak_rss_kb = 0;
};

asio::awaitable<Figures> measure(const kube::Client& client, pid_t op, pid_t server, const std::string& op_log,
                                 int count) {
    Figures f;
    kube::DynamicApi ns_api = kube::DynamicApi::all(client, namespaces);
    const json ns_body = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", NS}}}};
    if (auto r = co_await ns_api.create(ns_body); !r) throw std::runtime_error(r.error().text());
    kube::DynamicApi secret_api(client, secrets, NS);
    const json secret_body = {{"apiVersion", "v1"},
                              {"kind", "Secret"},
                              {"metadata", {{"name", "bench-oper"}}},
                              {"stringData", {{"password-hash", "$2b$04$wLdQQz9a5bN8YAMkNmSOXONW1Lq9Z9aNl1VSJxULp1AnwscADUWeS"}}}};
    if (auto r = co_await secret_api.create(secret_body); !r) throw std::runtime_error(r.error().text());

    const auto started = Clock::now();
    while (file_text(op_log).find("\"controller ready\"") == std::string::npos) {
        if (Clock::now() - started > 30s) throw std::runtime_error("the operator did not get ready:\n" + file_text(op_log));
        co_await sleep_for(20ms);
    }

    kube::DynamicApi api(client, networks, NS);
    // Readiness is followed on a watch opened before the creates: polling lists of a thousand
    // networks would load the server that the operator waits on, and skew every figure.
    auto listed = co_await api.list_json(kube::ListParams());
    if (!listed) throw std::runtime_error(listed.error().text());
    auto opened = co_await api.watch(
        kube::WatchParams().from((*listed)["metadata"].value("resourceVersion", "")).without_managed_fields());
    if (!opened) throw std::runtime_error(opened.error().text());
    auto events = std::move(*opened);
    co_await local(client, boost::beast::http::verb::delete_, "/_local/requests");
    const Cpu cpu_before = cpu_seconds(op);
    const Cpu server_before = cpu_seconds(server);
    const long server_faults_before = proc_stat(server).minor_faults;
    const long sleeps_before = status_value(op, "voluntary_ctxt_switches");
    const long faults_before = proc_stat(op).minor_faults;
    const auto t0 = Clock::now();
    // All creates in flight together.
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<bool>> creates;
    for (int i = 0; i < count; ++i) {
        auto one = [](kube::DynamicApi a, json body) -> asio::awaitable<bool> {
            auto r = co_await a.create(std::move(body));
            if (!r) std::cerr << "create failed: " << r.error().text() << "\n";
            co_return r.has_value();
        };
        creates.push_back(asio::co_spawn(executor, one(api, network(i)), asio::use_future));
    }
    std::set<std::string> ready;
    while (static_cast<int>(ready.size()) < count) {
        auto ev = co_await events.next();
        if (!ev) throw std::runtime_error("the watch failed: " + ev.error().text());
        if (!*ev)
            throw std::runtime_error("the server ended the watch with " + std::to_string(ready.size()) + " Ready");
        const json& item = (*ev)->object;
        const auto& conds = item.value("status", json::object()).value("conditions", json::array());
        for (const auto& c : conds)
            if (c.value("type", "") == "Ready" && c.value("status", "") == "True")
                ready.insert(item["metadata"].value("name", ""));
        if (Clock::now() - t0 > 600s)
            throw std::runtime_error("only " + std::to_string(ready.size()) + " Ready after 10 minutes");
    }
    f.seconds_to_ready = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpu = cpu_seconds(op) - cpu_before;
    f.server_cpu = cpu_seconds(server) - server_before;
    f.server_faults = proc_stat(server).minor_faults - server_faults_before;
    // Before the request log is asked for: its answer, of every request's body, would be the peak.
    f.server_peak_rss_kb = status_value(server, "VmHWM");
    f.sleeps = status_value(op, "voluntary_ctxt_switches") - sleeps_before;
    f.faults = proc_stat(op).minor_faults - faults_before;
    for (auto& c : creates)
        if (!c.get()) throw std::runtime_error("a create failed");

    auto log = co_await local(client, boost::beast::http::verb::get, "/_local/requests");
    for (const auto& e : log["items"]) {
        const std::string method = e.value("method", "");
        const std::string path = e.value("path", "");
        const std::string query = e.value("query", "");
        // The bench's own requests: the creates of the networks.
        const bool own =
            path == "/apis/irc.hosting.dev/v1alpha1/namespaces/" + NS + "/ergonetworks" && method == "POST";
        const double served = e.value("serviceUs", 0.0) / 1000.0;
        if (own) {
            f.served_own_ms += served;
            continue;
        }
        f.served_operator_ms += served;
        const std::string kind = request_kind(path);
        const std::string what = method + " " + kind + (query.find("watch=true") != std::string::npos ? " (watch)" : "");
        ++f.requests[what];
        f.served_ms[what] += served;
        ++f.operator_requests;
        // Every pass ends in exactly one status write.
        if (method == "PATCH" && kind == "ergonetworks/status") ++f.passes;
    }
    f.peak_rss_kb = status_value(op, "VmHWM");
    f.ok = true;
    co_return f;
}

}  // namespace

// What a syscall that does nothing costs right now, in nanoseconds: a rough gauge of the
// machine's state. On a shared or virtual machine it swings by half from one hour to the next,
// and the operator's system time swings with it and more.
double syscall_ns() {
    constexpr int calls = 100000;
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) (void)::getppid();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

// What a round trip to a peer that has gone to sleep costs the caller, in microseconds of its
// CPU time: a byte written to a second thread, which waits 200 us before it sends it back, and
// the wait for it. The write wakes the peer and the read puts the caller to sleep until the
// answer wakes it, as for each of the operator's requests; on a virtual machine that can cost
// more than the work of the request.
double wake_us() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    constexpr int rounds = 300;
    std::thread echo([fd = fds[1]] {
        char c;
        while (::read(fd, &c, 1) == 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (::write(fd, &c, 1) != 1) break;
        }
    });
    const auto thread_cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    };
    const double before = thread_cpu();
    int done = 0;
    for (char c = 'x'; done < rounds; ++done)
        if (::write(fds[0], &c, 1) != 1 || ::read(fds[0], &c, 1) != 1) break;
    const double spent = thread_cpu() - before;
    ::close(fds[0]);
    echo.join();
    ::close(fds[1]);
    return done > 0 ? spent / done : 0;
}

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (count <= 0) {
        std::cerr << "usage: network_operator_bench [networks > 0]\n";
        return 2;
    }
    const double machine_syscall_ns = syscall_ns();
    const double machine_wake_us = wake_us();
    auto server = kube_local::testing::LocalServer::start({.crds = NETWORK_CRDS, .routes = true, .log_level = "info"});
    if (!server) {
        std::cerr << "kube-local: " << server.error() << "\n";
        return 1;
    }
    const std::string kubeconfig = (*server)->write_kubeconfig(NS);
    const std::string op_log = (*server)->directory() + "/network-operator.log";

    // At info level, as deployed: the figures include the cost of the operator's own log lines.
    std::vector<std::string> args = {NETWORK_OPERATOR_BINARY, "--kubeconfig", kubeconfig, "--metrics-addr",
                                     "127.0.0.1:0",           "--log-level",  "info",     "--log-format",
                                     "json"};
    // BENCH_WRAPPER (e.g. "valgrind --tool=callgrind") runs the operator under a tool, whose
    // instruction counts do not swing with the machine's load as CPU seconds do.
    if (const char* wrapper = std::getenv("BENCH_WRAPPER"); wrapper != nullptr && *wrapper != '\0') {
        std::istringstream words(wrapper);
        std::vector<std::string> prefix{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        args.insert(args.begin(), prefix.begin(), prefix.end());
    }
    std::vector<char*> argv_op;
    for (auto& a : args) argv_op.push_back(a.data());
    argv_op.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, op_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t op = -1;
    if (posix_spawnp(&op, argv_op[0], &actions, nullptr, argv_op.data(), environ) != 0) {
        std::cerr << "cannot start " << argv_op[0] << "\n";
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    Figures f;
    std::string failure;
    {
        asio::io_context io;
        auto config = kube::load_kubeconfig({kubeconfig});
        std::expected<kube::Client, kube::Error> client = std::unexpected(kube::Error{});
        if (config) client = kube::Client::create(io.get_executor(), *config);
        if (!config) {
            failure = config.error().text();
        } else if (!client) {
            failure = client.error().text();
        } else {
            auto done = asio::co_spawn(io, measure(*client, op, (*server)->pid(), op_log, count), asio::use_future);
            io.run();
            try {
                f = done.get();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
    }
    ::kill(op, SIGTERM);
    int wstatus = 0;
    struct rusage usage {};
    ::wait4(op, &wstatus, 0, &usage);
    if (!failure.empty()) {
        std::cerr << "network_operator_bench: " << failure << "\n";
        return 1;
    }

    std::printf("networks                   %d\n", count);
    std::printf("machine                    an empty syscall takes %.0f ns (a gauge of the machine's state)\n",
                machine_syscall_ns);
    std::printf("time until all Ready       %.2f s\n", f.seconds_to_ready);
    std::printf("passes                     %ld\n", f.passes);
    std::printf("operator requests          %ld (%.2f per pass)\n", f.operator_requests,
                f.passes ? static_cast<double>(f.operator_requests) / static_cast<double>(f.passes) : 0.0);
    for (const auto& [what, n] : f.requests)
        std::printf("  %-40s %ld (%.0f us each by the server's clock)\n", what.c_str(), n, 1000.0 * f.served_ms[what] / n);
    const double passes = f.passes ? static_cast<double>(f.passes) : 1.0;
    std::printf("operator CPU               %.3f s (%.3f ms per pass: %.3f user, %.3f system)\n", f.cpu.total(),
                1000.0 * f.cpu.total() / passes, 1000.0 * f.cpu.user / passes, 1000.0 * f.cpu.system / passes);
    std::printf("operator sleeps            %ld (%.1f per pass: voluntary context switches)\n", f.sleeps,
                static_cast<double>(f.sleeps) / passes);
    std::printf("operator page faults       %ld (%.1f per pass: pages touched for the first time)\n", f.faults,
                static_cast<double>(f.faults) / passes);
    std::printf("machine                    a round trip to a sleeping peer costs the caller %.1f us of CPU\n"
                "                           (a gauge: the operator makes one for each request it waits on)\n",
                machine_wake_us);
    // The API server's own time, the bench's requests (the creates, its watch) included: when it
    // is near the wall time, the server is what the run waits on.
    std::printf("API server CPU             %.3f s (%.3f ms per pass: %.3f user, %.3f system; all requests)\n",
                f.server_cpu.total(), 1000.0 * f.server_cpu.total() / passes, 1000.0 * f.server_cpu.user / passes,
                1000.0 * f.server_cpu.system / passes);
    // By the server's clock, from each request read to its answer written: what the operator's
    // requests cost it, apart from the bench's creates and the watch events of every write.
    std::printf("API server time            %.3f ms per pass on the operator's requests, %.3f on the bench's creates\n"
                "                           (by its clock, each from the request read to the answer written)\n",
                f.served_operator_ms / passes, f.served_own_ms / passes);
    // On this kind of machine a page touched for the first time costs microseconds: the server's
    // memory per object, per event and per logged request shows here.
    std::printf("API server page faults     %ld (%.1f per pass)\n", f.server_faults,
                static_cast<double>(f.server_faults) / passes);
    std::printf("API server peak RSS        %.1f MB (VmHWM)\n", static_cast<double>(f.server_peak_rss_kb) / 1024.0);
    std::printf("operator peak RSS          %.1f MB (VmHWM; %.1f MB from wait4)\n",
                static_cast<double>(f.peak_rss_kb) / 1024.0, static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("operator exit              %d\n", WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
    return 0;
}
