#pragma once
// The one bot manager of the process: the bots that run now and one live log channel per bot.
//
// Log channels: `subscribe_logs`, a bot's start and `publish` get-or-create a bot's channel
// (capacity `log_channel_capacity`: sending never waits, the oldest entry is overwritten, a
// receiver that fell behind gets a lag report). `remove_log_channel` (the runtime, when it stops
// a bot) drops the entry, so the channel's sender goes and every stream of that bot ends once it
// has drained; a later subscriber or start makes a fresh channel.
//
// The producer's side is `publish`: it stores the line first and only then broadcasts it, so a
// page that reloads the stored lines after a reconnect misses nothing that was broadcast.
//
// Bots publish without waiting: `post_log` queues a line for the one writer task
// (`run_log_writer`), which stores what is queued in one statement per batch (`publish_batch`)
// and broadcasts each entry after it is stored, so the rule above holds for batched lines too. A
// full queue drops the line and counts it; the writer then stores one "warn" line saying how many
// of that bot's lines were lost. The writer also keeps each bot's stored lines bounded: after a
// bot's first batch and every `prune_every` lines, a background pruner deletes all but its newest
// `kept_lines`.
//
// Texts are made storable on the way in: NUL and byte sequences that are not UTF-8 become U+FFFD.
//
// Thread-safe: both maps are behind their own asynchronous read-write lock; nothing holds a lock
// across a database round trip or a send to a subscriber.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>
#include <string>
#include <unordered_map>
#include <variant>

#include "async/broadcast.hpp"
#include "async/mpsc.hpp"
#include "async/rwlock.hpp"
#include "db.hpp"
#include "lua/api.hpp"
#include "pg/pool.hpp"

namespace bot {

inline constexpr std::size_t log_channel_capacity = 256;
inline constexpr std::size_t log_queue_capacity = 20'000;
inline constexpr std::size_t log_batch_max = 1000;
inline constexpr std::int64_t kept_lines = 10'000;
inline constexpr std::int64_t prune_every = 500;

using LogSender = async::broadcast::Sender<LogEntry>;
using LogReceiver = async::broadcast::Receiver<LogEntry>;

// The empty message that tells a bot to stop.
struct Stop {};

// Waits for a task's end: the task holds the sending end of `done` and never sends; its release
// at the task's end closes the channel.
struct JoinHandle {
    async::mpsc::Receiver<std::monostate> done;
    boost::asio::awaitable<void> join() { (void)co_await done.recv(); }
};

// A running bot: its stop signal and its task.
struct BotHandle {
    async::mpsc::Sender<Stop> stop_tx;
    JoinHandle task;
};

class BotManager {
public:
    explicit BotManager(std::shared_ptr<pg::Pool> db);

    // A receiver that gets every entry published on the bot's channel from now on. Never fails;
    // its only wait is the write lock of `log_channels`.
    boost::asio::awaitable<LogReceiver> subscribe_logs(std::string bot_id);

    // Stores the line as a BotLog row, then sends its LogEntry (timestamp: the stored
    // created_at) on the bot's channel. On a database error nothing is sent.
    boost::asio::awaitable<std::expected<LogEntry, pg::Error>> publish(std::string bot_id, std::string level,
                                                                       std::string message);

    // Stores the lines in one statement, then broadcasts each stored entry on its bot's channel,
    // in order. Lines of bots that no longer exist are neither stored nor sent.
    boost::asio::awaitable<std::expected<std::vector<LogEntry>, pg::Error>> publish_batch(std::vector<NewLog> lines);

    // Never waits: queues the line for the writer. False when the queue is full or closed (the
    // line is dropped and counted).
    bool post_log(std::string_view bot_id, std::string_view level, std::string_view message);

    // Waits until every line posted before the call is stored and broadcast (or given up on).
    boost::asio::awaitable<void> flush_logs();

    // The writer: runs until close_logs() and everything queued before it is written. Spawn it
    // once, before bots start.
    boost::asio::awaitable<void> run_log_writer();
    void close_logs();

    // Sends an entry on the bot's channel without storing it. Returns the receivers that will see it.
    boost::asio::awaitable<std::size_t> broadcast(LogEntry entry);

    // Drops the bot's channel: its streams end after draining. False when it had none.
    boost::asio::awaitable<bool> remove_log_channel(std::string bot_id);

    async::RwLocked<std::unordered_map<std::string, BotHandle>> bots;
    async::RwLocked<std::unordered_map<std::string, LogSender>> log_channels;
    std::shared_ptr<pg::Pool> db;

private:
    struct Flush {
        async::mpsc::Sender<std::monostate> done;
    };
    using QueueItem = std::variant<NewLog, Flush>;

    boost::asio::awaitable<LogSender> channel_of(const std::string& bot_id);
    boost::asio::awaitable<void> write_batch(std::vector<NewLog> lines);
    boost::asio::awaitable<void> run_pruner(async::mpsc::Receiver<std::string> due);

    std::mutex queue_mutex_;  // guards the queue's sending end and the drop counts
    std::optional<async::mpsc::Sender<QueueItem>> queue_tx_;
    std::optional<async::mpsc::Receiver<QueueItem>> queue_rx_;
    std::unordered_map<std::string, std::int64_t> dropped_;
    std::unordered_map<std::string, std::int64_t> since_prune_;  // the writer's own
    std::optional<async::mpsc::Sender<std::string>> prune_tx_;    // the writer's own
};

}  // namespace bot
