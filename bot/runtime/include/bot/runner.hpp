#pragma once
// One running bot: its IRC connection and its script, from start to stop.
//
//   auto runner = bot::Runner::create(io_executor, script_executor, settings, allow, callbacks);
//   co_spawn(io, runner->run(), detached);   // completes after the final status
//   ...
//   runner->stop();                          // any thread: QUIT sent, then "stopped"
//
// Flow: the script (if any) is loaded first; one that fails to load ends the run with status
// "error" and the reason, without connecting. Then the client connects and keeps connecting
// (see irc/client.hpp). Status goes "connecting" (again after every lost connection, with the
// reason as message), "running" once registered, and at the end "stopped" after stop() or
// "error" with the reason of a fatal failure (a refused address, failed SASL).
//
// Threads: IRC I/O runs on a strand of `io`; the script on a strand of `scripts` (give it
// threads of its own, so that a slow script delays neither I/O nor other bots). Channel
// messages, notices, joins and parts become script events in the order they arrived; at most
// `max_pending_events` wait for the script, later ones are dropped with one "warn" line per
// episode. The script's bot.say/notice/join/part lines go to the client, which strips CR, LF and
// NUL and rate-limits them.
//
// Callbacks: `log(level, message)` for every line of the bot's log (the runtime's and the
// script's own) and `status(status, message)`. They are called from either strand, but never two
// at once for one runner. The runner keeps itself alive until run() has completed.

#include "bot/irc/client.hpp"
#include "bot/lua/sandbox.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bot {

struct BotSettings {
    std::string id = {};
    std::string nick = {};
    std::string network_addr = {};
    std::optional<std::string> sasl_username = {};
    std::optional<std::string> sasl_password = {};
    std::vector<std::string> channels = {};
    std::optional<std::string> script = {};  // Lua source; none: the bot only connects, joins and logs

    friend bool operator==(const BotSettings&, const BotSettings&) = default;
};

struct RunnerOptions {
    irc::ClientOptions client;
    lua::Limits limits;
    std::size_t max_pending_events = 1000;
};

struct RunnerCallbacks {
    std::function<void(std::string_view level, std::string_view message)> log;
    std::function<void(std::string_view status, std::string_view message)> status;
};

class Runner : public std::enable_shared_from_this<Runner> {
public:
    static std::shared_ptr<Runner> create(boost::asio::any_io_executor io, boost::asio::any_io_executor scripts,
                                          BotSettings settings, irc::AllowList allow, RunnerCallbacks callbacks,
                                          RunnerOptions options = {});
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    ~Runner();

    // Call once. Completes after the final status was reported.
    boost::asio::awaitable<void> run();
    // Thread-safe, idempotent; also before run() has started.
    void stop();

    const std::string& id() const { return settings_.id; }

    struct ScriptSide;

private:
    Runner(boost::asio::any_io_executor io, boost::asio::any_io_executor scripts, BotSettings settings,
           irc::AllowList allow, RunnerCallbacks callbacks, RunnerOptions options);

    void log(std::string_view level, std::string_view message);
    void status(std::string_view status, std::string_view message);
    void post_event(lua::Event event);

    boost::asio::any_io_executor io_;
    BotSettings settings_;
    irc::AllowList allow_;
    RunnerCallbacks callbacks_;
    RunnerOptions options_;
    std::mutex callback_mutex_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> pending_{0};
    std::atomic<bool> behind_noted_{false};
    std::shared_ptr<irc::Client> client_;
    std::shared_ptr<ScriptSide> script_;
};

}  // namespace bot
