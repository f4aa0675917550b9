// Parse-and-serialise throughput of the URL library against Node's `new URL(s).href`, both over
// the same generated corpus, in one run. Prints both rates and their ratio, and how often the
// library allocated per URL.

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.hpp"

#include "alloc_count.hpp"

namespace {

// What an OAuth2/API client sees: mostly https with paths and queries, some credentials,
// IPv4 and IPv6 literals, IDN hosts, mixed case and dot segments now and then.
std::vector<std::string> corpus(std::size_t count) {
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
        else
            u += idn[below(std::size(idn))];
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"URL parse-and-serialise throughput against Node's URL"};
    std::size_t count = 100000;
    int rounds = 5;
    std::string node = "/usr/bin/node";
    std::string script = URL_BENCH_NODE_SCRIPT;
    app.add_option("--count", count, "corpus size")->capture_default_str();
    app.add_option("--rounds", rounds, "timed rounds per side (best is kept)")->capture_default_str();
    app.add_option("--node", node, "node executable")->envname("NODE")->capture_default_str();
    app.add_option("--node-script", script, "the Node side of the benchmark")->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    const auto urls = corpus(count);
    for (const auto& u : urls)
        if (!url::parse(u)) {
            std::cerr << "url_bench: corpus URL does not parse: " << u << "\n";
            return 2;
        }

    std::size_t sink = 0;
    double best_ns = 1e300;
    std::size_t allocs_per_round = 0;
    for (int r = 0; r < rounds + 1; ++r) {
        const std::size_t before = allocation_count();
        const auto start = std::chrono::steady_clock::now();
        for (const auto& u : urls) {
            auto parsed = url::parse(u);
            sink += parsed->href().size();
        }
        const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        allocs_per_round = allocation_count() - before;
        if (r > 0) best_ns = std::min(best_ns, ns);
    }
    const double ours = best_ns / static_cast<double>(urls.size());

    auto dir = std::filesystem::temp_directory_path() / ("url-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream f(dir / "corpus");
        for (const auto& u : urls) f << u << '\n';
    }
    std::string cmd = node + " " + script + " " + (dir / "corpus").string() + " " + std::to_string(rounds) + " >" +
                      (dir / "node.json").string();
    int status = std::system(cmd.c_str());
    std::ifstream result(dir / "node.json");
    std::stringstream text;
    text << result.rdbuf();
    std::filesystem::remove_all(dir);

    std::printf("corpus: %zu URLs (https with paths and queries, credentials, IPv4/IPv6, IDN)\n", urls.size());
    std::printf("url::parse + href: %8.1f ns/URL  %6.2f M URL/s  %.2f allocations/URL\n", ours, 1e3 / ours,
                static_cast<double>(allocs_per_round) / static_cast<double>(urls.size()));
    if (status != 0 || text.str().empty()) {
        std::printf("node: not run (%s failed)\n", node.c_str());
        return 1;
    }
    const double theirs = nlohmann::json::parse(text.str())["ns_per_url"].get<double>();
    std::printf("node new URL().href: %6.1f ns/URL  %6.2f M URL/s\n", theirs, 1e3 / theirs);
    std::printf("ratio (ours / node rate): %.2fx (target >= 2x)\n", theirs / ours);
    return sink == 0 ? 1 : 0;
}
