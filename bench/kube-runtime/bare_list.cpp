// The bare client of the runtime bench: the list the runtime starts with, page by page, through
// the cluster client alone. Each page's text is read and only its continue token looked for (no
// parse, no cache, no passes), and the next page is asked for after it, as any client must.
//
//   kube-bare-list --kubeconfig PATH [--plural sojubouncers] [--page 100] [--warm 2]
//
// Prints two figures in milliseconds: the first list, over a new connection to a server idle
// for 5 ms (after one request on a connection of its own), timed from its first request, which
// opens the connection; then the best of `--warm` more lists over that connection.

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <CLI/CLI.hpp>

#include "kube/client/client.hpp"
#include "kube/client/config.hpp"
#include "kube/core/json_doc.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Settings {
    kube::Config config;
    kube::Resource resource;
    std::int64_t page = 100;
    int warm = 2;
};

void report(const kube::Error& e) { std::cerr << "kube-bare-list: " << e.text() << "\n"; }

// One whole list; the milliseconds it took, or absent after a failure (reported).
asio::awaitable<std::optional<double>> list_all(const kube::DynamicApi& api, std::int64_t page) {
    const auto t0 = Clock::now();
    std::string token;
    std::string storage;
    for (;;) {
        auto params = kube::ListParams().page(page);
        if (!token.empty()) params.after(token);
        std::function<std::string()> room = [&storage] { return std::move(storage); };
        auto text = co_await api.list_text(std::move(params), std::move(room));
        if (!text) {
            report(text.error());
            co_return std::nullopt;
        }
        auto hint = kube::list_continue_hint(*text);
        storage = std::move(*text);
        if (!hint || hint->empty()) break;
        token = std::move(*hint);
    }
    co_return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// `s` outlives the coroutine: main keeps it until the io_context has run.
asio::awaitable<int> run(const Settings& s) {
    auto executor = co_await asio::this_coro::executor;
    {
        // The last request before the list, on a connection of its own, as the bench's request
        // comes before the operator's; then the server idles while the operator would start.
        auto ping = kube::Client::create(executor, s.config);
        if (!ping) {
            report(ping.error());
            co_return 1;
        }
        kube::DynamicApi api(*ping, s.resource, std::nullopt);
        auto one = co_await api.list_text(kube::ListParams().page(1));
        if (!one) {
            report(one.error());
            co_return 1;
        }
    }
    asio::steady_timer idle(executor, std::chrono::milliseconds(5));
    co_await idle.async_wait(asio::use_awaitable);

    auto client = kube::Client::create(executor, s.config);
    if (!client) {
        report(client.error());
        co_return 1;
    }
    kube::DynamicApi api(*client, s.resource, std::nullopt);
    auto cold = co_await list_all(api, s.page);
    if (!cold) co_return 1;
    std::optional<double> warm;
    for (int i = 0; i < s.warm; ++i) {
        auto t = co_await list_all(api, s.page);
        if (!t) co_return 1;
        if (!warm || *t < *warm) warm = t;
    }
    std::cout << std::fixed;
    std::cout.precision(2);
    std::cout << *cold << " " << warm.value_or(*cold) << "\n";
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kube-bare-list: a paged list through the cluster client alone, timed"};
    kube::ConfigOptions config_options;
    Settings s;
    s.resource = {"irc.hosting.dev", "v1alpha1", "SojuBouncer", "sojubouncers", true};
    app.add_option("--kubeconfig", config_options.kubeconfig, "kubeconfig file");
    app.add_option("--group", s.resource.group);
    app.add_option("--version", s.resource.version);
    app.add_option("--plural", s.resource.plural);
    app.add_option("--page", s.page, "objects per page")->check(CLI::PositiveNumber);
    app.add_option("--warm", s.warm, "lists over the kept connection after the first")->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    auto config = kube::load_config(config_options);
    if (!config) {
        report(config.error());
        return 2;
    }
    s.config = std::move(*config);
    asio::io_context io(1);
    auto done = asio::co_spawn(io, run(s), asio::use_future);
    io.run();
    return done.get();
}
