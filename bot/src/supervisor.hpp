#pragma once
// Keeps the running bots equal to the enabled bots of the database.
//
//   auto supervisor = bot::Supervisor::create(io, scripts, manager, db_settings, options);
//   co_spawn(io, supervisor->run(), ...);   // until stop(): bots run, follow the database
//   supervisor->stop();                      // any thread; run() ends after every bot stopped
//
// Flow: a connection of its own LISTENs to `bot_changes` (the schema's triggers announce a bot's
// id when its connection settings, `enabled`, `channels` or script change, or when it is
// inserted or deleted); only then are all bots read, so no change falls between the two. Each
// notification re-reads that one bot and compares it with what runs: an enabled bot that does
// not run starts; one that runs with other settings or another script is stopped and started
// again; a disabled or deleted one stops. An empty payload (an id too long for a payload) reads
// every bot again. A LISTEN connection that fails, or that stays silent past `listen_idle` and
// then does not answer a ping, is opened again after a backoff (doubling up to
// `reconnect_max`), and every bot is read again.
//
// Each running bot is a `BotHandle` in `BotManager::bots` and a task that owns its Runner:
// the stop signal (or the handle's release) makes the runner send QUIT; when it has ended, the
// bot's queued log lines are written and its log channel is removed, so its streams end; then
// the task ends. A bot whose runner ended by itself (a script that does not load, a refused
// address) keeps its handle and its "error" status until its settings change.
//
// Status: the runner's "connecting", "running", "error" (with the reason) and "stopped" go to
// the bot's `status` and `status_message` through one writer task that keeps only the newest
// status per bot, so a burst of changes costs one write per bot. Log lines go to
// BotManager::post_log, which never waits.
//
// Threads: run() and the bots' tasks run on `io`; scripts run on `scripts` (see Runner).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "async/mpsc.hpp"
#include "async/task_group.hpp"
#include "bot/irc/address.hpp"
#include "bot/runner.hpp"
#include "db.hpp"
#include "manager.hpp"
#include "pg/settings.hpp"

namespace bot {

inline constexpr const char* bot_changes_channel = "bot_changes";

struct SupervisorOptions {
    irc::AllowList allow = {};
    RunnerOptions runner = {};
    std::chrono::milliseconds listen_idle{30'000};
    std::chrono::milliseconds reconnect_initial{500};
    std::chrono::milliseconds reconnect_max{30'000};
    std::chrono::milliseconds connect_timeout{10'000};
    // How long stop() waits for the bots to send QUIT and end.
    std::chrono::milliseconds stop_timeout{10'000};
};

// What a running bot is started from, for comparing with what the database says now.
BotSettings settings_of(const BotRun& run);

class Supervisor : public std::enable_shared_from_this<Supervisor> {
public:
    static std::shared_ptr<Supervisor> create(boost::asio::any_io_executor io, boost::asio::any_io_executor scripts,
                                              std::shared_ptr<BotManager> manager, pg::Settings listen_settings,
                                              SupervisorOptions options = {});
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Call once. Ends after stop(), once every bot has stopped and its status is written.
    boost::asio::awaitable<void> run();
    // Thread-safe, idempotent.
    void stop();

    // How many times the LISTEN connection was (re)established; for tests and logs.
    std::size_t listen_sessions() const { return listen_sessions_.load(); }

private:
    Supervisor(boost::asio::any_io_executor io, boost::asio::any_io_executor scripts,
               std::shared_ptr<BotManager> manager, pg::Settings listen_settings, SupervisorOptions options);

    struct StatusNote {
        std::string status;
        std::optional<std::string> message;
    };

    boost::asio::awaitable<void> listen_loop();
    boost::asio::awaitable<bool> reconcile_all();
    boost::asio::awaitable<bool> reconcile_one(const std::string& id);
    boost::asio::awaitable<void> apply(const std::string& id, std::optional<BotSettings> wanted);
    boost::asio::awaitable<void> start_bot(BotSettings settings);
    boost::asio::awaitable<void> stop_bot(const std::string& id);
    boost::asio::awaitable<void> stop_all();
    boost::asio::awaitable<void> run_status_writer();
    static boost::asio::awaitable<void> bot_task(std::shared_ptr<Supervisor> self, std::shared_ptr<Runner> runner,
                                                 async::mpsc::Receiver<Stop> stop_rx,
                                                 async::mpsc::Sender<std::monostate> done);
    void note_status(const std::string& id, std::string_view status, std::string_view message);

    boost::asio::any_io_executor io_;
    boost::asio::any_io_executor scripts_;
    std::shared_ptr<BotManager> manager_;
    pg::Settings listen_settings_;
    SupervisorOptions options_;
    async::TaskGroup listening_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> listen_sessions_{0};
    std::optional<async::mpsc::Sender<std::monostate>> stop_tx_;
    std::optional<async::mpsc::Receiver<std::monostate>> stop_rx_;

    // What each bot in `bots` was started from; the listen loop's own (and stop_all's after it).
    std::unordered_map<std::string, BotSettings> started_;

    std::mutex status_mutex_;
    std::unordered_map<std::string, StatusNote> statuses_;
    std::optional<async::mpsc::Sender<std::monostate>> status_wake_;
    std::optional<async::mpsc::Receiver<std::monostate>> status_wake_rx_;
};

}  // namespace bot
