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
// Thread-safe: both maps are behind their own asynchronous read-write lock; nothing holds a lock
// across a database round trip or a send to a subscriber.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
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

    // Sends an entry on the bot's channel without storing it. Returns the receivers that will see it.
    boost::asio::awaitable<std::size_t> broadcast(LogEntry entry);

    // Drops the bot's channel: its streams end after draining. False when it had none.
    boost::asio::awaitable<bool> remove_log_channel(std::string bot_id);

    async::RwLocked<std::unordered_map<std::string, BotHandle>> bots;
    async::RwLocked<std::unordered_map<std::string, LogSender>> log_channels;
    std::shared_ptr<pg::Pool> db;

private:
    boost::asio::awaitable<LogSender> channel_of(const std::string& bot_id);
};

}  // namespace bot
