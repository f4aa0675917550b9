/*
 * Carries log lines from the bots to the database and then to live subscribers. Posted lines wait
 * in a bounded queue; one writer coroutine takes them out in batches, stores them, and sends the
 * rows the insert returned to each bot's channel. Posters and the writer share the queue's sending
 * end and the drop counts under a mutex, while the prune counts belong to the writer alone.
 * Closing the queue starts the shutdown: the writer finishes what is queued, closes the pruner's
 * channel and returns once the pruner has ended.
 */
#include "manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <map>

#include "log/log.hpp"

namespace bot {

namespace {

// Plain functions: logging from inside coroutines with several suspension points was miscompiled.
void log_store_failed(std::size_t lines, const pg::Error& e) {
    logging::error("storing log lines failed", {{"lines", static_cast<std::int64_t>(lines)}, {"error", e.text()}});
}
void log_line_refused(const std::string& bot_id, const pg::Error& e) {
    logging::warn("log line not stored", {{"bot", bot_id}, {"error", e.text()}});
}
void log_prune_failed(const std::string& bot_id, const pg::Error& e) {
    logging::warn("pruning log lines failed", {{"bot", bot_id}, {"error", e.text()}});
}

}  // namespace

// The queue exists from construction, so lines posted before run_log_writer starts wait in it, up
// to its capacity.
BotManager::BotManager(std::shared_ptr<pg::Pool> pool) : db(std::move(pool)) {
    auto [tx, rx] = async::mpsc::channel<QueueItem>(log_queue_capacity);
    queue_tx_.emplace(std::move(tx));
    queue_rx_.emplace(std::move(rx));
}

// Tries the shared lock first, since the channel usually exists. That lock's scope must end before
// the write lock is requested, or the coroutine would wait for itself.
boost::asio::awaitable<LogSender> BotManager::channel_of(const std::string& bot_id) {
    {
        auto channels = co_await log_channels.read();
        if (auto it = channels->find(bot_id); it != channels->end()) co_return it->second;
    }
    auto channels = co_await log_channels.write();
    // Looked up again: another coroutine may have added the channel between the two locks, and its
    // subscribers must be kept.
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
    // Subscribes with the lock still held, so remove_log_channel cannot drop the channel between
    // the lookup and this call.
    co_return it->second.subscribe();
}

boost::asio::awaitable<std::size_t> BotManager::broadcast(LogEntry entry) {
    // The sender copy keeps the channel open while sending, outside the lock.
    LogSender sender = co_await channel_of(entry.bot_id);
    co_return sender.send(std::move(entry));
}

boost::asio::awaitable<std::expected<LogEntry, pg::Error>> BotManager::publish(std::string bot_id, std::string level,
                                                                               std::string message) {
    auto stored = co_await insert_log(db, std::move(bot_id), storable_text(level), storable_text(message));
    if (!stored) co_return std::unexpected(stored.error());
    // Built from the returned row, so a live entry carries the same text and time as a later
    // reload of the stored lines.
    LogEntry entry{std::move(stored->bot_id), std::move(stored->level), std::move(stored->message),
                   format_rfc3339_millis(stored->created_at)};
    LogSender sender = co_await channel_of(entry.bot_id);
    sender.send(std::make_shared<const LogEntry>(entry));
    co_return entry;
}

boost::asio::awaitable<bool> BotManager::remove_log_channel(std::string bot_id) {
    // Declared outside the lock's scope, so the map's sender is destroyed, and the channel
    // possibly closed, only after the lock is released.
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

boost::asio::awaitable<std::expected<std::vector<LogEntry>, pg::Error>> BotManager::publish_batch(
    std::vector<NewLog> lines) {
    for (auto& line : lines) {
        line.level = storable_text(line.level);
        line.message = storable_text(line.message);
    }
    auto stored = co_await insert_logs(db, std::move(lines));
    if (!stored) co_return std::unexpected(stored.error());
    std::vector<LogEntry> entries;
    entries.reserve(stored->size());
    std::optional<LogSender> sender;
    for (auto& row : *stored) {
        LogEntry entry{std::move(row.bot_id), std::move(row.level), std::move(row.message),
                       format_rfc3339_millis(row.created_at)};
        // The sender is kept for a run of lines of one bot: rows of bots a, a, b, a take three
        // lookups, not four.
        if (entries.empty() || entries.back().bot_id != entry.bot_id) sender = co_await channel_of(entry.bot_id);
        sender->send(std::make_shared<const LogEntry>(entry));
        entries.push_back(std::move(entry));
    }
    co_return entries;
}

bool BotManager::post_log(std::string_view bot_id, std::string_view level, std::string_view message) {
    std::lock_guard lock(queue_mutex_);
    if (queue_tx_) {
        auto sent = queue_tx_->try_send(NewLog{std::string(bot_id), std::string(level), std::string(message)});
        if (sent) return true;
    }
    ++dropped_[std::string(bot_id)];
    return false;
}

boost::asio::awaitable<void> BotManager::flush_logs() {
    auto [tx, rx] = async::mpsc::channel<std::monostate>(1);
    std::optional<async::mpsc::Sender<QueueItem>> queue;
    {
        std::lock_guard lock(queue_mutex_);
        // Copied under the mutex and used after it, because a std::mutex must not stay held across
        // a co_await.
        queue = queue_tx_;
    }
    if (!queue) co_return;
    // Behind every line queued so far; the writer releases `tx` when it gets there.
    // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
    QueueItem marker{Flush{std::move(tx)}};
    // Unlike post_log, this waits for room when the queue is full, so a flush is not dropped.
    auto queued = co_await queue->send(std::move(marker));
    if (!queued) co_return;
    // Given up before the wait, so this copy does not keep the queue open after close_logs.
    queue.reset();
    (void)co_await rx.recv();
}

void BotManager::close_logs() {
    std::lock_guard lock(queue_mutex_);
    queue_tx_.reset();
}

boost::asio::awaitable<void> BotManager::write_batch(std::vector<NewLog> lines) {
    const std::size_t count = lines.size();
    // publish_batch consumes its argument; the copy serves the retries and the counts below.
    std::vector<NewLog> copy = lines;
    auto stored = co_await publish_batch(std::move(lines));
    // The insert is a single statement, so a refusal by the server stored none of the lines and
    // sending them singly repeats nothing.
    if (!stored && stored.error().from_server()) {
        // One line the server refuses must not take the others with it: one by one, then.
        for (auto& line : copy) {
            // Kept for the log message, as the call below moves the id out of the line.
            std::string id = line.bot_id;
            auto one = co_await publish(std::move(line.bot_id), std::move(line.level), std::move(line.message));
            if (!one && one.error().kind != pg::ErrorKind::foreign_key_violation) log_line_refused(id, one.error());
        }
    } else if (!stored) {
        // The database is away: wait a little and try once more before giving these lines up.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
        co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto again = co_await publish_batch(copy);
        if (!again) log_store_failed(count, again.error());
    }
    std::map<std::string, std::int64_t> written;
    for (const auto& line : copy) ++written[line.bot_id];
    for (const auto& [bot_id, n] : written) {
        auto [it, fresh] = since_prune_.try_emplace(bot_id, 0);
        const bool first = fresh;
        it->second += n;
        // With prune_every at 500, a bot's first 30 lines request a prune and reset its count to
        // 0; the next request comes once 500 more are counted. try_send keeps the writer from
        // waiting on the pruner. If its queue is full, a count of 500 or more stays and is tried
        // again with that bot's next lines.
        if ((first || it->second >= prune_every) && prune_tx_ && prune_tx_->try_send(bot_id)) it->second = 0;
    }
}

// Runs beside the writer, so a slow delete does not hold up storing. A failed prune is only
// logged; the bot's next request covers the same surplus.
boost::asio::awaitable<void> BotManager::run_pruner(async::mpsc::Receiver<std::string> due) {
    while (auto bot_id = co_await due.recv()) {
        auto pruned = co_await prune_logs(db, *bot_id, kept_lines);
        if (!pruned) log_prune_failed(*bot_id, pruned.error());
    }
}

boost::asio::awaitable<void> BotManager::run_log_writer() {
    // The receiver is moved out once, so a second call returns here.
    if (!queue_rx_) co_return;
    auto rx = std::move(*queue_rx_);
    queue_rx_.reset();
    auto executor = co_await boost::asio::this_coro::executor;
    auto [prune_tx, prune_rx] = async::mpsc::channel<std::string>(1024);
    prune_tx_.emplace(std::move(prune_tx));
    auto pruner_done = async::mpsc::channel<std::monostate>(1);
    // The lambda captures nothing: its arguments are copied into the coroutine frame and outlive
    // the temporary closure. `done` closes its channel when that frame is destroyed.
    boost::asio::co_spawn(
        executor,
        [](BotManager* self, async::mpsc::Receiver<std::string> due,
           async::mpsc::Sender<std::monostate> done) -> boost::asio::awaitable<void> {
            (void)done;
            co_await self->run_pruner(std::move(due));
        }(this, std::move(prune_rx), std::move(pruner_done.first)),
        boost::asio::detached);

    std::vector<QueueItem> items;
    for (;;) {
        items.clear();
        // Zero means that the queue is closed and drained, which is the loop's only way out.
        if (co_await rx.recv_many(items, log_batch_max) == 0) break;
        std::vector<NewLog> lines;
        lines.reserve(items.size());
        for (auto& item : items) {
            if (auto* line = std::get_if<NewLog>(&item)) {
                lines.push_back(std::move(*line));
                continue;
            }
            // A flush: what came before it is written first, then its waiter is let go.
            if (!lines.empty()) co_await write_batch(std::exchange(lines, {}));
            item = NewLog{};  // releases the waiter's sender
        }
        // Lines lost to a full queue are told in the bot's own log, once per batch.
        std::unordered_map<std::string, std::int64_t> dropped;
        {
            // Swapped out under the mutex, so posters are not blocked while the notices are
            // stored.
            std::lock_guard lock(queue_mutex_);
            dropped.swap(dropped_);
        }
        // The notices join this batch directly instead of going through the queue, where they
        // could be dropped too.
        for (const auto& [bot_id, n] : dropped)
            lines.push_back(NewLog{bot_id, "warn", std::to_string(n) + " log lines dropped: the log writer fell behind"});
        if (!lines.empty()) co_await write_batch(std::move(lines));
    }
    // Closing the channel lets the pruner finish the ids still queued and end. Waiting for it
    // matters because it uses this object through a raw pointer.
    prune_tx_.reset();
    (void)co_await pruner_done.second.recv();
}

}  // namespace bot
