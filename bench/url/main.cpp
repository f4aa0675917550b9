// Parse-and-serialise throughput of the URL library against Node's `new URL(s).href`, both over
// the same generated corpus, in one run. Prints both rates and their ratio, and how often the
// library allocated per URL. The corpus runs twice: as generated (hosts repeat, as they do in
// real inputs) and with every IDN host made distinct, so that the library's host cache never
// hits and the figure shows what the parser does without it.

#include <CLI/CLI.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "url/url.hpp"

#include "alloc_count.hpp"

namespace {

// What an OAuth2/API client sees: mostly https with paths and queries, some credentials,
// IPv4 and IPv6 literals, IDN hosts, mixed case and dot segments now and then.
std::vector<std::string> corpus(std::size_t count, bool distinct_idn) {
    std::mt19937 rng(42);
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const char* domains[] = {"example.com", "api.github.com", "accounts.google.com", "login.microsoftonline.com",
                             "auth.example.org", "www.wikipedia.org", "cdn.jsdelivr.net", "Sub.Domain.Example.COM",
                             "localhost", "s3.eu-west-1.amazonaws.com", "irc.libera.chat", "keycloak.internal"};
    const char* idn[] = {"b\xC3\xBC" "cher.de", "\xE6\x97\xA5\xE6\x9C\xAC.jp", "m\xC3\xBCnchen.example",
                         "xn--bcher-kva.de", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84"};
    const char* ips[] = {"127.0.0.1", "10.0.12.7", "192.168.1.254", "[::1]", "[2001:db8::8a2e:370:7334]",
                         "[fe80:0:0:0:200:f8ff:fe21:67cf]"};
    const char* segments[] = {"api", "v1", "v2", "users", "oauth2", "token", "authorize", "repos", "issues",
                              "search", "static", "img", "..", ".", "index.html", "caf\xC3\xA9", "a%20b"};
    const char* keys[] = {"q", "page", "client_id", "redirect_uri", "scope", "state", "code", "utm_source"};
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string u = below(10) < 8 ? "https://" : (below(2) ? "http://" : "wss://");
        if (below(10) == 0) u += below(2) ? "client:s3cret@" : "user%40corp@";
        std::size_t kind = below(100);
        if (kind < 80)
            u += domains[below(std::size(domains))];
        else if (kind < 90)
            u += ips[below(std::size(ips))];
        else {
            if (distinct_idn) u += "n" + std::to_string(i) + ".";
            u += idn[below(std::size(idn))];
        }
        if (below(8) == 0) {
            u += ':';
            u += std::to_string(1024 + below(60000));
        }
        std::size_t depth = below(5);
        for (std::size_t d = 0; d < depth; ++d) {
            u += '/';
            u += segments[below(std::size(segments))];
        }
        if (depth == 0 && below(2)) u += "/";
        if (below(2)) {
            std::size_t params = 1 + below(4);
            for (std::size_t k = 0; k < params; ++k) {
                u += k == 0 ? "?" : "&";
                u += keys[below(std::size(keys))];
                u += '=';
                u += std::to_string(rng() % 100000);
                if (below(6) == 0) u += "%2Fx y";
            }
        }
        if (below(10) == 0) {
            u += "#section-";
            u += std::to_string(below(20));
        }
        out.push_back(std::move(u));
    }
    return out;
}

// Node, kept running over one corpus file and asked for one timed pass at a time.
class NodeSide {
public:
    NodeSide(const std::vector<std::string>& urls, const std::string& node, const std::string& script)
        : dir_(std::filesystem::temp_directory_path() / ("url-bench-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        const auto corpus = (dir_ / "corpus").string();
        {
            std::ofstream f(corpus);
            for (const auto& u : urls) f << u << '\n';
        }
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::execl(node.c_str(), node.c_str(), script.c_str(), corpus.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = ::fdopen(to_child[1], "w");
        from_ = ::fdopen(from_child[0], "r");
    }
    NodeSide(const NodeSide&) = delete;
    NodeSide& operator=(const NodeSide&) = delete;
    ~NodeSide() {
        if (to_ != nullptr) std::fclose(to_);
        if (from_ != nullptr) std::fclose(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }

    // Nanoseconds of one pass, or nothing when Node could not be run.
    std::optional<double> round() {
        if (to_ == nullptr || from_ == nullptr) return std::nullopt;
        if (std::fputs("round\n", to_) < 0 || std::fflush(to_) != 0) return std::nullopt;
        char line[64];
        if (std::fgets(line, sizeof line, from_) == nullptr) return std::nullopt;
        return std::strtod(line, nullptr);
    }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

// Nanoseconds of one pass of ours; `allocations` gets the operator new calls it made.
double round_ours(const std::vector<std::string>& urls, std::size_t& allocations, std::size_t& sink) {
    const std::size_t before = allocation_count();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& u : urls) {
        auto parsed = url::parse(u);
        sink += parsed->href().size();
    }
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    allocations = allocation_count() - before;
    return ns;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"URL parse-and-serialise throughput against Node's URL"};
    std::size_t count = 100000;
    int rounds = 10;
    std::string node = "/usr/bin/node";
    std::string script = URL_BENCH_NODE_SCRIPT;
    app.add_option("--count", count, "corpus size")->capture_default_str();
    app.add_option("--rounds", rounds, "timed rounds per side, alternating (best is kept)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--node", node, "node executable")->envname("NODE")->capture_default_str();
    app.add_option("--node-script", script, "the Node side of the benchmark")->capture_default_str();
    std::string hosts = "both";
    app.add_option("--hosts", hosts, "which corpus: repeat, distinct (every IDN host distinct) or both")
        ->check(CLI::IsMember({"repeat", "distinct", "both"}))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    std::signal(SIGPIPE, SIG_IGN);  // a Node that is gone shows as a failed write, not a dead bench

    std::size_t sink = 0;
    bool node_ran = true;
    for (bool distinct : {false, true}) {
        if (hosts != "both" && (hosts == "distinct") != distinct) continue;
        const auto urls = corpus(count, distinct);
        for (const auto& u : urls)
            if (!url::parse(u)) {
                std::cerr << "url_bench: corpus URL does not parse: " << u << "\n";
                return 2;
            }
        // Rounds alternate between the two sides (the first of each warms up), so that a change in
        // the machine's load hits both; each side's best round is kept, and the ratios of rounds
        // run back to back give the median as a second view.
        NodeSide theirs(urls, node, script);
        const auto n = static_cast<double>(urls.size());
        double best_ours = 1e300, best_node = 1e300;
        std::vector<double> ratios;
        std::size_t allocations = 0;
        bool node_ok = true;
        for (int r = 0; r < rounds + 1; ++r) {
            const double ours = round_ours(urls, allocations, sink);
            const auto node_ns = node_ok ? theirs.round() : std::nullopt;
            node_ok = node_ok && node_ns.has_value();
            if (r == 0) continue;
            best_ours = std::min(best_ours, ours);
            if (!node_ok) continue;
            best_node = std::min(best_node, *node_ns);
            ratios.push_back(*node_ns / ours);
        }
        std::printf("corpus: %zu URLs (https with paths and queries, credentials, IPv4/IPv6, IDN), %s\n", urls.size(),
                    distinct ? "every IDN host distinct" : "hosts repeat");
        std::printf("  url::parse + href:   %7.1f ns/URL  %6.2f M URL/s  %.2f allocations/URL\n", best_ours / n,
                    1e3 * n / best_ours, static_cast<double>(allocations) / n);
        if (!node_ok) {
            std::printf("  node: not run (%s failed)\n", node.c_str());
            node_ran = false;
            continue;
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("  node new URL().href: %7.1f ns/URL  %6.2f M URL/s\n", best_node / n, 1e3 * n / best_node);
        std::printf("  ratio (ours / node rate): %.2fx best against best, %.2fx median of %zu paired rounds"
                    " (target >= 2x)\n",
                    best_node / best_ours, ratios[ratios.size() / 2], ratios.size());
    }
    if (sink == 0) return 1;
    return node_ran ? 0 : 1;
}
