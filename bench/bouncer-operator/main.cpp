// How the bouncer operator copes with many bouncers at once: N SojuBouncers (TLS, a Route) are
// created before the operator starts; the figures are the time until every one is Ready, the API
// requests and SQL statements per pass, and the operator's CPU time per pass and peak RSS.
//
//   bouncer_operator_bench [N] [operator flags...]    e.g. 1000 --concurrency 8 --db-pool-size 4
//
// The operator's log goes to a file; with BENCH_OPERATOR_LOG_LEVEL=debug (which costs CPU of its
// own) the sizes of the batches its verifiers were stretched in are counted from it.
// BENCH_OPERATOR_BINARY runs another build of the operator (to compare two builds).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kube/client/client.hpp"
#include "kube_local/testing.hpp"
#include "pg/testing/server.hpp"
#include "types.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Drives one coroutine to its end on the calling thread. An io_context that ran out of work stays
// stopped, so it has to be restarted before each run; get then returns the result or rethrows what
// the coroutine threw.
template <typename T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

// User plus system time of the whole process, in seconds. The kernel counts in clock ticks: 150 +
// 50 ticks at 100 per second make 2.0 s.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name, field 2, stands in parentheses and may itself hold spaces or parentheses,
    // so fields are counted from the last closing one. Two characters further on begins field 3,
    // where the loop starts.
    auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The high-water mark of resident memory in kB, or -1 if the line is not found. A line "VmHWM:
// 20480 kB" gives 20480, as stol skips the leading blanks and stops at the unit.
long peak_rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Sizes of the verifier batches from the operator's debug log: size -> how many batches.
std::map<long, std::size_t> batch_sizes(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string line;
    std::map<long, std::size_t> sizes;
    while (std::getline(in, line)) {
        if (line.find("stretched passwords") == std::string::npos) continue;
        auto at = line.find("\"batch\":");
        // The key with its quotes and colon is 8 characters long, and atol stops at the first
        // non-digit: a line holding "batch":4, adds one to the count for size 4.
        if (at != std::string::npos) ++sizes[std::atol(line.c_str() + at + 8)];
    }
    return sizes;
}

// PostgreSQL logs simple queries as "statement" and prepared ones as "execute", so both are
// matched. The text may follow any line prefix, and a statement spanning several lines counts
// once. Statements from every session on the server are included.
std::size_t count_statements(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line))
        if (line.find("LOG:  statement: ") != std::string::npos || line.find("LOG:  execute ") != std::string::npos)
            ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which the check below turns into the usage
    // message.
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (count < 1) {
        std::cerr << "usage: bouncer_operator_bench [number of bouncers]\n";
        return 2;
    }
    auto db = pg::testing::Server::create();
    if (!db) {
        std::cerr << "postgres: " << db.error() << "\n";
        return 1;
    }
    auto kube_server = kube_local::testing::LocalServer::start(
        {.crds = BOUNCER_CRDS, .routes = true, .create_namespaces = true, .bookmark_interval_seconds = 5,
         .log_level = "info"});
    if (!kube_server) {
        std::cerr << "kube-local: " << kube_server.error() << "\n";
        return 1;
    }
    auto& kube = **kube_server;

    boost::asio::io_context io;
    kube::Config config;
    config.server = kube.url();
    auto client = kube::Client::create(io.get_executor(), config);
    if (!client) {
        std::cerr << client.error().text() << "\n";
        return 1;
    }
    kube::DynamicApi bouncers(*client, bouncer::SojuBouncer::resource(), "bench");
    // Created one after another, each awaited, so the whole backlog exists before the operator
    // starts.
    for (int i = 0; i < count; ++i) {
        json body = {{"apiVersion", "irc.hosting.dev/v1alpha1"},
                     {"kind", "SojuBouncer"},
                     {"metadata", {{"name", "b" + std::to_string(i)}, {"namespace", "bench"}}},
                     {"spec",
                      {{"hostname", "b" + std::to_string(i) + ".example.org"},
                       {"listeners", json::array({{{"address", ":6697"}, {"tls", true}}})},
                       {"tls", {{"issuerRef", {{"name", "le"}, {"kind", "ClusterIssuer"}}}, {"dnsNames", {"x.example"}}}},
                       {"route", {{"host", "b" + std::to_string(i) + ".example.org"}}}}}};
        auto made = run_sync(io, bouncers.create(body));
        if (!made) {
            std::cerr << made.error().text() << "\n";
            return 1;
        }
    }
    (void)db.value()->admin("ALTER SYSTEM SET log_statement = 'all'");
    (void)db.value()->admin("SELECT pg_reload_conf()");
    // Baseline taken from the same log file that is counted at the end; the difference leaves out
    // what was logged during setup.
    const std::size_t statements_before = count_statements(db.value()->folder() / "server.log");
    // Empties the API server's request log, so that the creates above do not count as the
    // operator's requests.
    kube::Client::Request clear;
    clear.method = boost::beast::http::verb::delete_;
    clear.path_and_query = "/_local/requests";
    (void)run_sync(io, client->send(clear));

    const std::string kubeconfig = kube.write_kubeconfig("default");
    const std::string port = std::to_string((*db)->port());
    const char* level_env = std::getenv("BENCH_OPERATOR_LOG_LEVEL");
    const std::string log_level = level_env ? level_env : "warn";
    const std::filesystem::path operator_log = db.value()->folder() / "operator.log";
    const char* binary_env = std::getenv("BENCH_OPERATOR_BINARY");
    const std::string binary = binary_env ? binary_env : BOUNCER_OPERATOR_BINARY;
    std::vector<std::string> args = {binary, "--kubeconfig", kubeconfig, "--metrics-addr",
                                     "127.0.0.1:0", "--db-host", "127.0.0.1", "--db-port", port, "--db-sslmode",
                                     "disable", "--tenant-db-sslmode", "disable", "--log-level", log_level};
    // Arguments from the second on go to the operator as they are, so passing any flags requires
    // giving the number of bouncers first.
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    // These pointers refer to the strings in args, which must not be changed or resized from here
    // until execv. The null pointer marks the end of the list, as execv demands.
    std::vector<char*> exec_args;
    for (auto& a : args) exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    const auto started = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, which keeps the password off the command line and this program's
        // own environment unchanged.
        setenv("DB_PASSWORD", (*db)->password().c_str(), 1);
        const int fd = open(operator_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Only stdout is redirected; what the operator writes to stderr still appears on this
        // program's stderr.
        if (fd >= 0) dup2(fd, STDOUT_FILENO);
        execv(binary.c_str(), exec_args.data());
        // Reached only if execv failed. _exit skips the exit handlers and the buffered output
        // copied from the parent, which must run and be written there alone. The parent sees the
        // early exit in its polling loop.
        _exit(127);
    }

    int ready = 0;
    double seconds = 0;
    std::size_t polls = 0;  // this program's own lists, taken out of the operator's figures
    while (true) {
        // The interval bounds the precision: the reported time can be late by about 200 ms plus
        // the time of one list.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++polls;
        auto list = run_sync(io, bouncers.list(kube::ListParams()));
        if (!list) continue;
        // Each list is counted afresh, so a bouncer that stops being Ready drops out of the number
        // again.
        ready = 0;
        for (const auto& item : list->items) {
            // A bouncer the operator has not reached yet has no status; the default empty array
            // makes it count as not Ready.
            const auto& conditions = item.value("/status/conditions"_json_pointer, json::array());
            for (const auto& c : conditions)
                if (c.value("type", "") == "Ready" && c.value("status", "") == "True") ++ready;
        }
        seconds = std::chrono::duration<double>(Clock::now() - started).count();
        // After 600 s the loop gives up, but the figures are still printed, with the number of
        // bouncers that did get Ready.
        if (ready == count || seconds > 600) break;
        int status = 0;
        // WNOHANG makes this return 0 while the operator runs. It returns the pid once the process
        // has ended, for example when the binary could not be started.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::cerr << "the operator exited early\n";
            return 1;
        }
    }
    // Both figures come from /proc and have to be read before the operator is stopped and reaped,
    // when its entry disappears.
    const double cpu = cpu_seconds(pid);
    const long rss = peak_rss_kb(pid);
    kill(pid, SIGTERM);
    int status = 0;
    // Waiting for the exit means that the operator's log is complete when the batch sizes are read
    // from it below.
    waitpid(pid, &status, 0);

    kube::Client::Request get;
    get.path_and_query = "/_local/requests";
    auto log = run_sync(io, client->send(get));
    std::map<std::string, std::size_t> by_kind;
    std::size_t total = 0;
    for (const auto& r : (*log)["items"]) {
        std::string path = r.value("path", "");
        std::string method = r.value("method", "");
        std::string key = method + " ";
        // The order matters: a status path also contains "/sojubouncers/", and that in turn
        // contains "/sojubouncers". Other paths lose their last segment and everything up to the
        // namespace, 18 characters for "/namespaces/bench/", so ".../namespaces/bench/secrets/b7"
        // becomes "secrets".
        if (path.find("/status") != std::string::npos)
            key += "status";
        else if (path.find("/sojubouncers/") != std::string::npos)
            key += "sojubouncer (finalizer)";
        else if (path.find("/sojubouncers") != std::string::npos)
            key += "sojubouncers (list/watch)";
        else
            key += path.substr(0, path.rfind('/')).substr(path.find("/namespaces/bench/") + 18);
        ++by_kind[key];
        ++total;
    }
    // The polls fall under the same key as the operator's own lists and watches. The text must
    // match the key built above exactly: a different one would create a new entry at 0, and the
    // unsigned subtraction would wrap around.
    by_kind["GET sojubouncers (list/watch)"] -= polls;
    total -= polls;
    const std::size_t statements = count_statements(db.value()->folder() / "server.log") - statements_before;
    const double passes = 2.0 * count;  // the finalizer pass and the apply pass of each bouncer
    std::printf("bouncers ready:          %d of %d\n", ready, count);
    std::printf("time until all ready:    %.2f s\n", seconds);
    std::printf("api requests:            %zu (%.2f per pass)\n", total, static_cast<double>(total) / passes);
    for (const auto& [k, n] : by_kind) std::printf("  %-40s %zu\n", k.c_str(), n);
    // Divided by the number of bouncers, not by passes: with 1000 bouncers, 6000 statements show
    // as 6.00, while 6000 API requests show as 3.00.
    std::printf("sql statements:          %zu (%.2f per apply pass)\n", statements,
                static_cast<double>(statements) / count);
    std::printf("operator cpu:            %.2f s (%.3f ms per pass)\n", cpu, 1000.0 * cpu / passes);
    std::printf("operator peak rss:       %.1f MB\n", static_cast<double>(rss) / 1024.0);
    // Without matching debug lines the map is empty and the section is left out, which also avoids
    // dividing by zero. Ten batches of 1 and five of 4 give 15 batches and 30 stretches, 2.00
    // each.
    if (auto sizes = batch_sizes(operator_log); !sizes.empty()) {
        std::size_t batches = 0, stretched = 0;
        for (const auto& [size, n] : sizes) {
            batches += n;
            stretched += static_cast<std::size_t>(size) * n;
        }
        std::printf("verifier batches:        %zu (%.2f stretches each)\n", batches,
                    static_cast<double>(stretched) / static_cast<double>(batches));
        for (const auto& [size, n] : sizes) std::printf("  of %-3ld %zu\n", size, n);
    }
    // A run that hit the time limit fails, so a script can tell its figures from those of a full
    // run.
    return ready == count ? 0 : 1;
}
