// bot_fanout_client: `--subscribers` WebSocket subscribers on one loopback server, driven through
// the control protocol of bot_fanout_server and peer.js (see fanout_server.cpp), measured the
// same way for both:
// - RSS of the server process (--pid) before the subscribers connect, once they all are
//   connected, and at its peak while entries flow (sampled every 20 ms). The figure "before" is
//   taken after `--warm-connections` connections came and went: a server that has never served a
//   WebSocket has yet to fault in its code, open its database sessions, make its allocator's
//   per-thread arenas (or JIT-compile its handlers), none of which grows with the connections.
//   Per connection: (RSS connected - RSS before) / subscribers, for the whole RSS and for its
//   anonymous part (heap and stacks, without the program's file pages);
// - a warm-up round, then `--entries` entries published as fast as the window lets them:
//   entries delivered per second (entries x subscribers / time until the last subscriber has
//   the last entry) and the delay from publish to receipt (the stamp in the message against the
//   same steady clock here) at the 50th and 99th percentiles;
// - then `--paced-entries` entries one at a time at `--paced-rate`, and their delay: flat out, a
//   server faster than the client fills the window and its entries wait in it.
// Prints one JSON line. Fails (exit 1) when a subscriber's stream ends early or nothing arrives
// for `--stall` seconds.
#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A WebSocket that connects, completes its handshake and goes away again, blocking. It drops
// the connection without a closing handshake, which a server that never reads could not answer.
void warm_connection(const tcp::endpoint& server, const std::string& host, const std::string& path,
                     const std::string& token) {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(server);
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
        if (!token.empty()) request.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws.handshake(host, path);
    ws.next_layer().close();
}

long status_kib(int pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == key) {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// Delays in microseconds, one bucket each up to 2 s; one histogram per thread and phase, merged
// at the end.
constexpr std::size_t buckets = 2'000'001;
struct Histogram {
    std::vector<std::uint32_t> counts = std::vector<std::uint32_t>(buckets, 0);
};
enum Phase { flat_out, paced, phases };
std::mutex histograms_mutex;
std::vector<std::unique_ptr<Histogram>> histograms[phases];
thread_local Histogram* local_histogram[phases] = {};

void record_delay(Phase phase, std::int64_t ns) {
    if (!local_histogram[phase]) {
        std::lock_guard lock(histograms_mutex);
        histograms[phase].push_back(std::make_unique<Histogram>());
        local_histogram[phase] = histograms[phase].back().get();
    }
    const auto us = static_cast<std::size_t>(std::max<std::int64_t>(ns, 0) / 1000);
    ++local_histogram[phase]->counts[std::min(us, buckets - 1)];
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
    std::uint64_t samples = 0;
};

Percentiles percentiles(Phase phase) {
    std::vector<std::uint64_t> merged(buckets, 0);
    for (const auto& h : histograms[phase])
        for (std::size_t i = 0; i < buckets; ++i) merged[i] += h->counts[i];
    Percentiles p;
    for (auto c : merged) p.samples += c;
    if (p.samples == 0) return p;
    std::uint64_t seen = 0;
    bool have50 = false, have99 = false;
    for (std::size_t i = 0; i < buckets; ++i) {
        if (merged[i] == 0) continue;
        seen += merged[i];
        if (!have50 && seen * 100 >= p.samples * 50) p.p50 = static_cast<double>(i), have50 = true;
        if (!have99 && seen * 100 >= p.samples * 99) p.p99 = static_cast<double>(i), have99 = true;
        p.max = static_cast<double>(i);
    }
    return p;
}

struct Shared {
    int subscribers = 0;
    std::int64_t measure_from = 0;  // entries before this one are the warm-up
    std::int64_t paced_from = 0;    // and from this one on, the paced phase
    // reached[k]: subscribers that have received at least k entries.
    std::vector<std::atomic<int>> reached;
    std::atomic<std::int64_t> all_have{0};  // the largest k that every subscriber has
    std::atomic<int> connected{0};
    std::atomic<int> failed{0};
    std::atomic<std::int64_t> last_receipt_ns{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::string first_failure;

    void fail(const std::string& why) {
        {
            std::lock_guard lock(mutex);
            if (first_failure.empty()) first_failure = why;
        }
        failed.fetch_add(1);
        changed.notify_all();
    }
};

// "...\"message\":\"<seq> <ns>\"...": both servers send the entry's JSON object.
bool parse_entry(std::string_view text, std::int64_t& seq, std::int64_t& stamp) {
    constexpr std::string_view key = "\"message\":\"";
    auto at = text.find(key);
    if (at == std::string_view::npos) return false;
    const char* p = text.data() + at + key.size();
    const char* end = text.data() + text.size();
    seq = 0;
    stamp = 0;
    if (p == end || *p < '0' || *p > '9') return false;
    while (p != end && *p >= '0' && *p <= '9') seq = seq * 10 + (*p++ - '0');
    if (p == end || *p++ != ' ') return false;
    while (p != end && *p >= '0' && *p <= '9') stamp = stamp * 10 + (*p++ - '0');
    return true;
}

asio::awaitable<void> subscriber(std::shared_ptr<Shared> shared, tcp::endpoint server, std::string host,
                                 std::string path, std::string token, std::shared_ptr<std::atomic<int>> gate) {
    websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    auto& layer = beast::get_lowest_layer(ws);
    layer.expires_after(60s);
    auto [connect_error] = co_await layer.async_connect(server, use_tuple);
    if (connect_error) {
        gate->fetch_sub(1);
        shared->fail("connect: " + connect_error.message());
        co_return;
    }
    layer.socket().set_option(tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
        if (!token.empty()) request.set(beast::http::field::authorization, "Bearer " + token);
    }));
    auto [handshake_error] = co_await ws.async_handshake(host, path, use_tuple);
    gate->fetch_sub(1);
    if (handshake_error) {
        shared->fail("handshake: " + handshake_error.message());
        co_return;
    }
    layer.expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = 30s;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    shared->connected.fetch_add(1);
    shared->changed.notify_all();

    beast::flat_buffer buffer;
    std::int64_t have = 0;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            shared->fail("stream ended after " + std::to_string(have) + " entries: " + ec.message());
            co_return;
        }
        const auto received = now_ns();
        const auto data = buffer.cdata();
        std::int64_t seq = 0, stamp = 0;
        if (!parse_entry(std::string_view(static_cast<const char*>(data.data()), data.size()), seq, stamp)) {
            shared->fail("unexpected message");
            co_return;
        }
        buffer.consume(n);
        if (seq >= shared->measure_from) record_delay(seq >= shared->paced_from ? paced : flat_out, received - stamp);
        ++have;
        if (have < static_cast<std::int64_t>(shared->reached.size()) &&
            shared->reached[static_cast<std::size_t>(have)].fetch_add(1) + 1 == shared->subscribers) {
            // Every subscriber has `have` entries now; counts only grow, so the same holds below.
            auto previous = shared->all_have.load();
            while (previous < have && !shared->all_have.compare_exchange_weak(previous, have)) {
            }
            shared->last_receipt_ns.store(received);
            shared->changed.notify_all();
        }
    }
}

// A blocking line connection to the server's control port.
struct Control {
    int fd = -1;
    explicit Control(unsigned short port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("control connect: ") + std::strerror(errno));
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Control() { ::close(fd); }
    void send(const std::string& line) {
        std::string text = line + "\n";
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            auto n = ::send(fd, p, left, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("control send failed");
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
};

unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"WebSocket fan-out load: delivered entries per second, delay, server RSS."};
    std::string label = "server", path = "/", token;
    unsigned short port = 0, control_port = 0;
    int pid = 0, subscribers = 1000, stall_seconds = 30, warm_connections = 32;
    std::int64_t paced_entries = 200;
    double paced_rate = 20;
    std::int64_t entries = 5000, warmup = 500, window = 192;
    unsigned threads = usable_cpus();
    app.add_option("--label", label, "names the server in the output");
    app.add_option("--port", port, "the server's WebSocket port on 127.0.0.1")->required();
    app.add_option("--control", control_port, "the server's control port on 127.0.0.1")->required();
    app.add_option("--pid", pid, "the server's process id, for its RSS")->required();
    app.add_option("--path", path, "the WebSocket's path");
    app.add_option("--token", token, "a bearer token for the upgrade");
    app.add_option("--subscribers", subscribers)->check(CLI::Range(1, 100000));
    app.add_option("--entries", entries, "measured entries")->check(CLI::Range(1L, 100000000L));
    app.add_option("--warmup", warmup, "entries before the measured ones")->check(CLI::Range(0L, 100000000L));
    app.add_option("--window", window, "entries published beyond what every subscriber has")
        ->check(CLI::Range(1L, 100000L));
    app.add_option("--threads", threads, "client threads (default: the CPUs this process may use)");
    app.add_option("--stall", stall_seconds, "seconds without progress that fail the run");
    app.add_option("--warm-connections", warm_connections, "connections opened and closed before the RSS baseline")
        ->check(CLI::Range(0, 100000));
    app.add_option("--paced-entries", paced_entries, "entries published one by one at --paced-rate after the run")
        ->check(CLI::Range(0L, 100000L));
    app.add_option("--paced-rate", paced_rate, "entries per second of the paced phase")->check(CLI::Range(0.1, 100000.0));
    CLI11_PARSE(app, argc, argv);

    auto shared = std::make_shared<Shared>();
    shared->subscribers = subscribers;
    shared->measure_from = warmup;
    shared->paced_from = warmup + entries;
    shared->reached = std::vector<std::atomic<int>>(static_cast<std::size_t>(warmup + entries + paced_entries + 1));

    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const long rss_cold = status_kib(pid, "VmRSS:");
    try {
        for (int i = 0; i < warm_connections; ++i) warm_connection(endpoint, host, path, token);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bot_fanout_client (%s): warm-up connection: %s\n", label.c_str(), e.what());
        return 1;
    }
    // Let the server release the warm-up connections before reading its memory.
    std::this_thread::sleep_for(1s);
    const long rss_before = status_kib(pid, "VmRSS:");
    const long anon_before = status_kib(pid, "RssAnon:");

    asio::io_context ioc(static_cast<int>(threads));
    auto work = asio::make_work_guard(ioc);
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&] { ioc.run(); });

    // At most 64 handshakes at once, so the server's listen backlog never overflows.
    auto gate = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < subscribers; ++i) {
        while (gate->load() >= 64 && shared->failed.load() == 0) std::this_thread::sleep_for(1ms);
        gate->fetch_add(1);
        asio::co_spawn(ioc, subscriber(shared, endpoint, host, path, token, gate), asio::detached);
    }
    auto wait_for = [&](auto done, const char* what) {
        std::unique_lock lock(shared->mutex);
        std::int64_t last_progress = shared->all_have.load() + shared->connected.load();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stall_seconds);
        while (!done()) {
            if (shared->failed.load() > 0) throw std::runtime_error(std::string(what) + ": " + shared->first_failure);
            shared->changed.wait_for(lock, 20ms);
            const std::int64_t progress = shared->all_have.load() + shared->connected.load();
            if (progress != last_progress) {
                last_progress = progress;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stall_seconds);
            } else if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error(std::string(what) + ": no progress for " + std::to_string(stall_seconds) +
                                         " s (" + std::to_string(shared->connected.load()) + " connected, " +
                                         std::to_string(shared->all_have.load()) + " entries everywhere)");
            }
        }
    };

    nlohmann::json out;
    int code = 0;
    try {
        wait_for([&] { return shared->connected.load() == subscribers; }, "connecting");
        // Let the server finish its per-connection set-up before reading its memory.
        std::this_thread::sleep_for(500ms);
        const long rss_connected = status_kib(pid, "VmRSS:");
        const long anon_connected = status_kib(pid, "RssAnon:");

        Control control(control_port);
        // Acks from a thread of their own: each time every subscriber has one more entry.
        std::atomic<bool> acking{true};
        std::jthread acker([&] {
            std::int64_t sent = 0;
            std::unique_lock lock(shared->mutex);
            while (acking.load()) {
                shared->changed.wait_for(lock, 5ms);
                const auto have = shared->all_have.load();
                if (have > sent) {
                    sent = have;
                    lock.unlock();
                    control.send("ack " + std::to_string(have));
                    lock.lock();
                }
            }
        });

        std::atomic<long> rss_peak{rss_connected};
        std::atomic<bool> sampling{true};
        std::jthread sampler([&] {
            while (sampling.load()) {
                rss_peak.store(std::max(rss_peak.load(), status_kib(pid, "VmRSS:")));
                std::this_thread::sleep_for(20ms);
            }
        });

        if (warmup > 0) {
            control.send("run " + std::to_string(warmup) + " " + std::to_string(window));
            wait_for([&] { return shared->all_have.load() >= warmup; }, "warm-up");
        }
        const auto started = now_ns();
        control.send("run " + std::to_string(entries) + " " + std::to_string(window));
        wait_for([&] { return shared->all_have.load() >= warmup + entries; }, "measured run");
        const auto seconds = static_cast<double>(shared->last_receipt_ns.load() - started) / 1e9;
        // The delay flat out includes the wait behind the window; one entry at a time at a rate
        // both servers keep up with shows the delay of the path itself.
        const auto pace = std::chrono::duration<double>(1.0 / paced_rate);
        const auto paced_start = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < paced_entries; ++i) {
            std::this_thread::sleep_until(paced_start + std::chrono::duration_cast<std::chrono::nanoseconds>(pace * i));
            control.send("run 1 " + std::to_string(window));
        }
        wait_for([&] { return shared->all_have.load() >= warmup + entries + paced_entries; }, "paced run");
        sampling = false;
        sampler.join();
        acking = false;
        acker.join();
        const long rss_after = status_kib(pid, "VmRSS:");

        const auto p = percentiles(flat_out);
        const auto q = percentiles(paced);
        const double delivered = static_cast<double>(entries) * subscribers / seconds;
        out = {{"label", label},
               {"subscribers", subscribers},
               {"entries", entries},
               {"window", window},
               {"seconds", seconds},
               {"entries_per_s", static_cast<double>(entries) / seconds},
               {"delivered_per_s", delivered},
               {"delay_p50_us", p.p50},
               {"delay_p99_us", p.p99},
               {"delay_max_us", p.max},
               {"delay_samples", p.samples},
               {"paced_rate", paced_rate},
               {"paced_delay_p50_us", q.p50},
               {"paced_delay_p99_us", q.p99},
               {"paced_delay_samples", q.samples},
               {"rss_cold_kib", rss_cold},
               {"rss_before_kib", rss_before},
               {"rss_connected_kib", rss_connected},
               {"rss_peak_kib", rss_peak.load()},
               {"rss_after_kib", rss_after},
               {"kib_per_connection_idle", static_cast<double>(rss_connected - rss_before) / subscribers},
               {"anon_kib_per_connection_idle", static_cast<double>(anon_connected - anon_before) / subscribers},
               {"kib_per_connection_idle_cold", static_cast<double>(rss_connected - rss_cold) / subscribers},
               {"kib_per_connection_peak", static_cast<double>(rss_peak.load() - rss_before) / subscribers}};
        std::cout << out.dump() << std::endl;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bot_fanout_client (%s): %s\n", label.c_str(), e.what());
        code = 1;
    }
    // The process ends here; the kernel closes every socket.
    std::fflush(stdout);
    _exit(code);
}
