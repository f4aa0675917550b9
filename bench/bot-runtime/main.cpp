// bot_runtime_bench [messages] [idle bots] [none|script|both]
//
// 1. Throughput: a local server registers one bot and sends it `messages` channel messages as
//    fast as the socket takes them; the bot's script logs each one and replies. Counted: the
//    time from the first message to the last log line out of the runner's callback. Replies go
//    back unthrottled and the server counts them.
// 2. Memory: `idle bots` runners (no script, and then with a small script) connect to a local
//    ngircd and join a channel; the process's RSS growth divided by the bots.
#include "bot/runner.hpp"

#include "irc_testing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>

namespace asio = boost::asio;
using namespace irc_testing;
using clock_type = std::chrono::steady_clock;

namespace {

// Reads one field of the kernel's status text, already in KiB. Without that field, or when the
// file does not open, the result is 0, and a growth computed from two such readings is 0 as well.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        // Each line starts with its key, so dropping the rest of the line puts the next extraction
        // on a key again.
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// A scripted IRC server for a single client. One thread accepts, answers the registration and then
// counts replies, while a second one writes the flood. Reading and writing run side by side
// because otherwise full socket buffers in both directions could leave both ends waiting for each
// other.
struct Flood {
    int listen_fd = -1;
    int port = 0;
    std::atomic<long> replies{0};
    std::thread thread;

    explicit Flood(long messages) {
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd, 1);
        // The port was left at 0 for bind, so the kernel picked a free one. It is read back here,
        // before the constructor returns, because the caller builds the bot's address from it.
        socklen_t len = sizeof a;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Started last, when the socket already listens and the port is stored. A client that
        // connects before accept is reached waits in the backlog.
        thread = std::thread([this, messages] {
            int fd = ::accept(listen_fd, nullptr, nullptr);
            RawClient c(fd, true);
            // Lines other than the CAP ones are read and passed over. The welcome goes out only
            // after this loop, so capability negotiation is over by then.
            while (auto line = c.read_line()) {
                if (*line == "CAP LS 302") c.send(":srv CAP * LS :message-tags");
                if (line->starts_with("CAP REQ")) c.send(":srv CAP * ACK :message-tags");
                if (*line == "CAP END") break;
            }
            c.send(":srv 001 benchbot :Welcome");
            std::thread sender([fd, messages] {
                std::string batch;
                for (long i = 0; i < messages; ++i) {
                    batch += "@time=2024-01-01T00:00:00.000Z :user!u@h PRIVMSG #bench :message number " +
                             std::to_string(i) + "\r\n";
                    // Lines are gathered into sends of about 60 kB to keep system calls few: at
                    // five-digit numbers a line has 79 bytes, so roughly 760 go out together. The
                    // second condition flushes the remainder after the last message.
                    if (batch.size() > 60000 || i + 1 == messages) {
                        ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
                        batch.clear();
                    }
                }
            });
            while (auto line = c.read_line(std::chrono::seconds(5)))
                if (line->starts_with("PRIVMSG #bench :echo")) ++replies;
            // The sender must be joined before its thread object goes out of scope, since
            // destroying a joinable std::thread terminates the process.
            sender.join();
        });
    }
    // The shutdown comes before the join because it wakes an accept still waiting for a client,
    // which would otherwise hold the join up.
    ~Flood() {
        ::shutdown(listen_fd, SHUT_RDWR);
        ::close(listen_fd);
        thread.join();
    }
};

// The server is declared first and therefore destroyed last, after the runner that talks to it.
void throughput(long messages) {
    Flood server(messages);
    asio::io_context io;
    asio::thread_pool scripts(1);
    std::atomic<long> heard{0};
    std::promise<void> all;
    clock_type::time_point first{};
    bot::RunnerOptions options;
    options.client.rate = {.burst = 1, .interval = std::chrono::milliseconds(0)};
    // Both limits lie above the message count, so even a backlog of the whole flood stays below
    // them: 200000 messages give 200016.
    options.client.send_queue_limit = static_cast<std::size_t>(messages) + 16;
    options.max_pending_events = static_cast<std::size_t>(messages) + 16;
    auto runner = bot::Runner::create(
        io.get_executor(), scripts.get_executor(),
        {.id = "bench", .nick = "benchbot", .network_addr = "irc://127.0.0.1:" + std::to_string(server.port),
         .script = R"(
            bot.on("message", function(e)
                bot.log("info", e.nick .. " in " .. e.channel .. ": " .. e.text)
                bot.say(e.channel, "echo " .. e.text)
            end))"},
        *bot::irc::parse_allow_list("127.0.0.1"),
        {.log = [&](std::string_view, std::string_view m) {
             // Only lines written by the script's handler count. They start with the sender's nick
             // and channel, which tells them from other log output.
             if (!m.starts_with("user in #bench")) return;
             auto n = ++heard;
             // The clock starts at the first handled message, which leaves connecting and
             // registration out of the figure.
             if (n == 1) first = clock_type::now();
             if (n == messages) all.set_value();
         },
         .status = {}},
        options);
    // Spawned before the thread starts: this io_context has no work guard, so run() would return
    // at once if it found nothing to do.
    asio::co_spawn(io, runner->run(), asio::detached);
    std::thread t([&] { io.run(); });
    auto ok = all.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    // Taken right after the wait so that shutdown is not timed. After a timeout the value goes
    // unused.
    auto elapsed = std::chrono::duration<double>(clock_type::now() - first).count();
    runner->stop();
    t.join();
    scripts.join();
    if (!ok) {
        std::printf("throughput: only %ld of %ld messages reached the log\n", heard.load(), messages);
        return;
    }
    // The clock starts with the first log line, so the span covers one message fewer: 101 messages
    // in 2 s make 50 messages/s.
    std::printf("throughput: %ld messages in %.3f s = %.0f messages/s (message in, Lua handler, log line out); "
                "%ld replies reached the server\n",
                messages, elapsed, static_cast<double>(messages - 1) / elapsed, server.replies.load());
}

void idle_memory(int bots, bool with_script) {
    Ngircd server;
    asio::io_context io;
    asio::thread_pool scripts(2);
    // Here the thread runs before any runner is spawned, so the guard has to keep run() from
    // returning early.
    auto work = asio::make_work_guard(io);
    std::thread t([&] { io.run(); });
    std::atomic<int> running{0};
    std::promise<void> all;
    std::vector<std::shared_ptr<bot::Runner>> runners;
    // Read with the server, the threads and the io_context already in place, so the growth leaves
    // them out.
    auto before = rss_kib();
    for (int i = 0; i < bots; ++i) {
        bot::BotSettings s{.id = "b" + std::to_string(i), .nick = "idle" + std::to_string(i),
                           .network_addr = server.addr(), .channels = {"#idle"}};
        if (with_script)
            s.script = "local n = 0\nbot.on('message', function(e) n = n + 1; if e.text == '!n' then "
                       "bot.say(e.channel, tostring(n)) end end)";
        auto r = bot::Runner::create(io.get_executor(), scripts.get_executor(), std::move(s),
                                     *bot::irc::parse_allow_list("127.0.0.1"),
                                     {.log = [&](std::string_view, std::string_view m) {
                                          // The counter only rises, so it equals the bot count at
                                          // exactly one increment and the promise is set once,
                                          // even if a bot joins again later.
                                          if (m.starts_with("joined") && ++running == bots) all.set_value();
                                      },
                                      .status = {}});
        asio::co_spawn(io, r->run(), asio::detached);
        runners.push_back(std::move(r));
    }
    bool ok = all.get_future().wait_for(std::chrono::seconds(300)) == std::future_status::ready;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the last replies settle before measuring
    auto after = rss_kib();
    if (!ok)
        std::printf("idle memory: only %d of %d bots joined\n", running.load(), bots);
    else
        std::printf("idle memory (%s): %d bots joined; RSS %ld KiB -> %ld KiB = %.1f KiB per bot\n",
                    with_script ? "small script" : "no script", bots, before, after,
                    static_cast<double>(after - before) / bots);
    // Runners are stopped and released first. The guard has to go before the join, or run() would
    // never return.
    for (auto& r : runners) r->stop();
    runners.clear();
    work.reset();
    t.join();
    scripts.join();
}

}  // namespace

int main(int argc, char** argv) {
    long messages = argc > 1 ? std::atol(argv[1]) : 200000;
    int bots = argc > 2 ? std::atoi(argv[2]) : 500;
    // Each kind is skipped only by the other's name: "none" runs the first call below, "script"
    // the second, and any other word both.
    std::string idle = argc > 3 ? argv[3] : "both";  // "none", "script" or "both"
    throughput(messages);
    // Run one kind per process for a clean figure: a second run reuses the heap of the first.
    if (idle != "script") idle_memory(bots, false);
    if (idle != "none") idle_memory(bots, true);
}
