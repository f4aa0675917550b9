#include "manager.hpp"

namespace bot {

BotManager::BotManager(std::shared_ptr<pg::Pool> pool) : db(std::move(pool)) {}

boost::asio::awaitable<LogSender> BotManager::channel_of(const std::string& bot_id) {
    {
        auto channels = co_await log_channels.read();
        if (auto it = channels->find(bot_id); it != channels->end()) co_return it->second;
    }
    auto channels = co_await log_channels.write();
    auto it = channels->find(bot_id);
    if (it == channels->end())
        it = channels->emplace(bot_id, async::broadcast::make_sender<LogEntry>(log_channel_capacity)).first;
    co_return it->second;
}

boost::asio::awaitable<LogReceiver> BotManager::subscribe_logs(std::string bot_id) {
    auto channels = co_await log_channels.write();
    auto it = channels->find(bot_id);
    if (it == channels->end())
        it = channels->emplace(bot_id, async::broadcast::make_sender<LogEntry>(log_channel_capacity)).first;
    co_return it->second.subscribe();
}

boost::asio::awaitable<std::size_t> BotManager::broadcast(LogEntry entry) {
    // The sender copy keeps the channel open while sending, outside the lock.
    LogSender sender = co_await channel_of(entry.bot_id);
    co_return sender.send(std::move(entry));
}

boost::asio::awaitable<std::expected<LogEntry, pg::Error>> BotManager::publish(std::string bot_id, std::string level,
                                                                               std::string message) {
    auto stored = co_await insert_log(db, std::move(bot_id), std::move(level), std::move(message));
    if (!stored) co_return std::unexpected(stored.error());
    LogEntry entry{std::move(stored->bot_id), std::move(stored->level), std::move(stored->message),
                   format_rfc3339_millis(stored->created_at)};
    LogSender sender = co_await channel_of(entry.bot_id);
    sender.send(std::make_shared<const LogEntry>(entry));
    co_return entry;
}

boost::asio::awaitable<bool> BotManager::remove_log_channel(std::string bot_id) {
    std::optional<LogSender> removed;
    {
        auto channels = co_await log_channels.write();
        auto it = channels->find(bot_id);
        if (it == channels->end()) co_return false;
        removed.emplace(std::move(it->second));
        channels->erase(it);
    }
    co_return true;
}

}  // namespace bot
