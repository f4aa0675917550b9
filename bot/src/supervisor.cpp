/*
 * Keeps the running bots in line with the enabled bots in the database. run starts two coroutines:
 * listen_loop hears of changes over a LISTEN connection and reconciles all bots or one, and
 * run_status_writer stores the statuses that runners report. apply compares the wanted settings
 * with started_ and stops or starts runners. A bot's handle sits in the manager's map and is tied
 * to its bot_task by one channel for stopping and one for joining. stop makes run wind down in
 * order: listening, then bots, then the status writer.
 */
#include "supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "async/deadline.hpp"
#include "log/log.hpp"
#include "pg/connection.hpp"

namespace bot {

namespace asio = boost::asio;

namespace {

// Logging lives in plain functions: g++ 12 miscompiled initializer lists built between the
// suspension points of coroutines.
void log_listen_lost(const std::string& error, std::chrono::milliseconds retry) {
    logging::warn("bot change notifications lost", {{"error", error}, {"retry_ms", static_cast<std::int64_t>(retry.count())}});
}
// A session number that grows in the log shows that the connection was lost and LISTEN was set up
// again.
void log_listening(std::size_t session) {
    logging::info("listening for bot changes", {{"session", static_cast<std::int64_t>(session)}});
}
void log_read_failed(const std::string& error) { logging::warn("reading bots failed", {{"error", error}}); }
void log_status_failed(const std::string& id, const std::string& error) {
    logging::warn("writing bot status failed", {{"bot", id}, {"error", error}});
}
void log_bot_started(const std::string& id) { logging::info("bot started", {{"bot", id}}); }
void log_bot_stopped(const std::string& id) { logging::info("bot stopped", {{"bot", id}}); }
void log_task_failed(const std::string& what, const std::string& error) {
    logging::error("bot task failed", {{"task", what}, {"error", error}});
}
void log_stop_slow(std::size_t left) {
    logging::warn("bots did not stop in time", {{"bots", static_cast<std::int64_t>(left)}});
}

// Used as the completion handler of spawned coroutines; a null pointer means a normal end.
// Rethrowing gives access to the message, and catching everything here keeps the exception from
// escaping into the thread that runs the executor.
void report(const std::string& what, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log_task_failed(what, ex.what());
    } catch (...) {
        log_task_failed(what, "unknown exception");
    }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);  // throws when cancelled: the loop is ending
}

}  // namespace

// apply compares the result with what was started, so a field of BotRun that is left out here
// cannot cause a restart when it changes.
BotSettings settings_of(const BotRun& run) {
    return BotSettings{.id = run.id,
                       .nick = run.nick,
                       .network_addr = run.network_addr,
                       .sasl_username = run.sasl_username,
                       .sasl_password = run.sasl_password,
                       .channels = run.channels,
                       .script = run.script};
}

// run and start_bot call shared_from_this and weak_from_this, which need an object already owned
// by a shared_ptr; creating it here ensures that.
std::shared_ptr<Supervisor> Supervisor::create(asio::any_io_executor io, asio::any_io_executor scripts,
                                               std::shared_ptr<BotManager> manager, pg::Settings listen_settings,
                                               SupervisorOptions options) {
    return std::shared_ptr<Supervisor>(new Supervisor(std::move(io), std::move(scripts), std::move(manager),
                                                      std::move(listen_settings), std::move(options)));
}

// listening_ is built from the member io_ because the parameter io has been moved from by then.
// Members are initialized in the order of their declaration, so io_ must stay declared before
// listening_.
Supervisor::Supervisor(asio::any_io_executor io, asio::any_io_executor scripts, std::shared_ptr<BotManager> manager,
                       pg::Settings listen_settings, SupervisorOptions options)
    : io_(std::move(io)),
      scripts_(std::move(scripts)),
      manager_(std::move(manager)),
      listen_settings_(std::move(listen_settings)),
      options_(std::move(options)),
      listening_(io_) {
    // One slot is enough for a signal without content: a token sent before the receiver waits is
    // kept, and further sends while it is pending add nothing.
    auto [tx, rx] = async::mpsc::channel<std::monostate>(1);
    stop_tx_.emplace(std::move(tx));
    stop_rx_.emplace(std::move(rx));
    auto [wake, wake_rx] = async::mpsc::channel<std::monostate>(1);
    status_wake_.emplace(std::move(wake));
    status_wake_rx_.emplace(std::move(wake_rx));
}

// The flag ends the loops at their next check and keeps apply from starting bots, while the token
// wakes run. A repeated call finds the slot full or the flag already set and changes nothing.
void Supervisor::stop() {
    stopping_ = true;
    (void)stop_tx_->try_send(std::monostate{});
}

asio::awaitable<void> Supervisor::run() {
    auto self = shared_from_this();
    // No value is sent here: the writer's coroutine owns the sender, and its release at the end of
    // the writer is what the last recv in run waits for. The lambda captures nothing, since its
    // parameters are kept in the coroutine frame while captures would die with the temporary
    // lambda.
    auto status_done = async::mpsc::channel<std::monostate>(1);
    asio::co_spawn(
        io_,
        [](std::shared_ptr<Supervisor> s, async::mpsc::Sender<std::monostate> done) -> asio::awaitable<void> {
            (void)done;  // released when the writer ends
            co_await s->run_status_writer();
        }(self, std::move(status_done.first)),
        [](std::exception_ptr e) { report("status writer", e); });

    listening_.spawn("bot changes", listen_loop());
    (void)co_await stop_rx_->recv();
    // Listening ends before the bots are stopped, since a reconcile still under way could
    // otherwise start a bot after stop_all has emptied the map.
    listening_.cancel();
    (void)co_await listening_.wait(options_.stop_timeout);
    co_await stop_all();
    {
        // Dropping the sender closes the writer's channel and makes its next round the last. This
        // comes after stop_all so that the statuses of stopping runners are still written, and
        // under the lock because note_status tests and uses the same sender.
        std::lock_guard lock(status_mutex_);
        status_wake_.reset();
    }
    (void)co_await status_done.second.recv();
}

asio::awaitable<void> Supervisor::listen_loop() {
    auto backoff = options_.reconnect_initial;
    std::mt19937 random{std::random_device{}()};
    while (!stopping_) {
        std::string failure;
        auto conn = co_await pg::Connection::connect(io_, listen_settings_, options_.connect_timeout);
        if (!conn) {
            failure = "connecting: " + conn.error().text();
        } else if (auto listened = co_await (*conn)->listen(bot_changes_channel); !listened) {
            failure = "LISTEN: " + listened.error().text();
        } else {
            log_listening(++listen_sessions_);
            // Everything is read after LISTEN took effect: a change from before is in the
            // database, one from after arrives as a notification.
            bool read = co_await reconcile_all();
            // A connection alone does not reset the delay: if the first read fails, the next loss
            // of the connection still waits longer than the one before.
            if (read) backoff = options_.reconnect_initial;
            while (!stopping_) {
                auto note = co_await (*conn)->next_notification(options_.listen_idle);
                if (!note) {
                    if (note.error().kind == pg::ErrorKind::timeout) {
                        // Quiet is fine; a quiet connection that does not answer is not.
                        if (auto alive = co_await (*conn)->ping(); !alive) {
                            failure = "ping: " + alive.error().text();
                            break;
                        }
                        // A read that failed earlier is made up for here, once the connection has
                        // been quiet for listen_idle and has answered the ping.
                        if (!read) read = co_await reconcile_all();
                        continue;
                    }
                    failure = note.error().text();
                    break;
                }
                // An empty payload asks for a full read; any other is taken as the id of one bot.
                // Success for one bot does not set read to true, so an earlier failure stays due.
                if (note->payload.empty())
                    read = co_await reconcile_all();
                else if (!co_await reconcile_one(note->payload))
                    // The change is not lost: the next quiet moment reads every bot again.
                    read = false;
            }
        }
        if (stopping_) break;
        // Half to all of the delay, so that many instances do not come back in step.
        std::uniform_int_distribution<long> spread(backoff.count() / 2, backoff.count());
        // With a delay of 1000 ms the wait falls between 500 and 1000 ms, and the next delay is
        // 2000 ms or reconnect_max if that is smaller.
        const std::chrono::milliseconds wait{spread(random)};
        log_listen_lost(failure, wait);
        co_await pause(wait);
        backoff = std::min(backoff * 2, options_.reconnect_max);
    }
}

// Returns false when the enabled bots could not be read; nothing is stopped then, so a database
// failure does not take running bots down.
asio::awaitable<bool> Supervisor::reconcile_all() {
    auto enabled = co_await list_enabled_bots(manager_->db);
    if (!enabled) {
        log_read_failed(enabled.error().text());
        co_return false;
    }
    std::set<std::string> wanted;
    for (const BotRun& run : *enabled) wanted.insert(run.id);
    // Stops first, all at once, so that no bot waits for another's QUIT.
    std::vector<std::string> gone;
    // The ids are copied because stop_bot erases from started_, which would invalidate both this
    // iteration and references to its keys.
    for (const auto& [id, settings] : started_)
        if (!wanted.contains(id)) gone.push_back(id);
    {
        // The read lock must be released before stop_bot asks for the write lock on the same map.
        // stop_bot signals again, which does no harm, and then joins the bots one by one while
        // they are all quitting.
        auto bots = co_await manager_->bots.read();
        for (const auto& id : gone)
            if (auto it = bots->find(id); it != bots->end()) (void)it->second.stop_tx.try_send(Stop{});
    }
    for (const auto& id : gone) co_await stop_bot(id);
    for (const BotRun& run : *enabled) co_await apply(run.id, settings_of(run));
    // Bots switched off while no service ran may still show a stale status.
    if (auto marked = co_await manager_->db->execute(
            "update bots set status = 'stopped', status_message = null, updated_at = now() "
            "where not enabled and status <> 'stopped'");
        !marked)
        log_read_failed(marked.error().text());
    co_return true;
}

asio::awaitable<bool> Supervisor::reconcile_one(const std::string& id) {
    auto found = co_await get_enabled_bot(manager_->db, id);
    if (!found) {
        log_read_failed(found.error().text());
        co_return false;
    }
    std::optional<BotSettings> wanted;
    // A bot that is deleted or disabled comes back as an empty optional, leaves wanted empty, and
    // so makes apply stop it.
    if (*found) wanted = settings_of(**found);
    co_await apply(id, std::move(wanted));
    co_return true;
}

asio::awaitable<void> Supervisor::apply(const std::string& id, std::optional<BotSettings> wanted) {
    auto it = started_.find(id);
    if (it != started_.end()) {
        // Equal settings leave the bot alone, so duplicate notifications and repeated full reads
        // do not disconnect it.
        if (wanted && it->second == *wanted) co_return;
        co_await stop_bot(id);  // the old runner is gone before the new one connects
    }
    // The flag is checked after the wait in stop_bot, during which stop may have been called.
    if (wanted && !stopping_) co_await start_bot(std::move(*wanted));
}

asio::awaitable<void> Supervisor::start_bot(BotSettings settings) {
    // Copied first, because settings is moved into started_ below while the id is still needed.
    const std::string id = settings.id;
    // The status callback is kept by the runner, so it holds the supervisor weakly; a status that
    // arrives after the supervisor is gone is dropped.
    auto weak = weak_from_this();
    auto manager = manager_;
    RunnerCallbacks callbacks{
        .log = [manager, id](std::string_view level, std::string_view message) { manager->post_log(id, level, message); },
        .status =
            [weak, id](std::string_view status, std::string_view message) {
                if (auto self = weak.lock()) self->note_status(id, status, message);
            }};
    auto runner = Runner::create(io_, scripts_, settings, options_.allow, std::move(callbacks), options_.runner);
    auto [stop_tx, stop_rx] = async::mpsc::channel<Stop>(1);
    auto [done_tx, done_rx] = async::mpsc::channel<std::monostate>(1);
    {
        auto bots = co_await manager_->bots.write();
        // The handle is in the map before the task is spawned, so a bot that runs can always be
        // found and stopped. A Stop sent before the task listens waits in its slot.
        bots->insert_or_assign(id, BotHandle{std::move(stop_tx), JoinHandle{std::move(done_rx)}});
    }
    started_.insert_or_assign(id, std::move(settings));
    asio::co_spawn(io_, bot_task(shared_from_this(), runner, std::move(stop_rx), std::move(done_tx)),
                   [id](std::exception_ptr e) { report("bot " + id, e); });
    log_bot_started(id);
}

asio::awaitable<void> Supervisor::bot_task(std::shared_ptr<Supervisor> self, std::shared_ptr<Runner> runner,
                                           async::mpsc::Receiver<Stop> stop_rx,
                                           async::mpsc::Sender<std::monostate> done) {
    (void)done;  // released when this task ends: the handle's join returns
    // The stop signal, or the handle's release, tells the runner to QUIT.
    asio::co_spawn(
        self->io_,
        [](std::shared_ptr<Runner> r, async::mpsc::Receiver<Stop> rx) -> asio::awaitable<void> {
            (void)co_await rx.recv();
            r->stop();
        }(runner, std::move(stop_rx)),
        asio::detached);
    // Returns when the runner has ended. The flush and the removal of the log channel follow while
    // done is still held, so a join also covers them.
    co_await runner->run();
    // Its last lines are stored and sent before its streams end.
    (void)co_await async::with_timeout(self->options_.stop_timeout, self->manager_->flush_logs());
    (void)co_await self->manager_->remove_log_channel(runner->id());
}

asio::awaitable<void> Supervisor::stop_bot(const std::string& id) {
    std::optional<BotHandle> handle;
    {
        auto bots = co_await manager_->bots.write();
        if (auto it = bots->find(id); it != bots->end()) {
            // The handle is moved out so that the join happens without the lock; otherwise other
            // users of the map would wait for this bot's QUIT.
            handle.emplace(std::move(it->second));
            bots->erase(it);
        }
    }
    started_.erase(id);
    if (!handle) co_return;
    (void)handle->stop_tx.try_send(Stop{});
    // Waits until bot_task has released its sender, so that a changed bot does not run twice under
    // the same id.
    co_await handle->task.join();
    log_bot_stopped(id);
}

asio::awaitable<void> Supervisor::stop_all() {
    std::vector<BotHandle> handles;
    {
        auto bots = co_await manager_->bots.write();
        for (auto& [id, handle] : *bots) handles.push_back(std::move(handle));
        bots->clear();
    }
    started_.clear();
    // Signalling every bot before the first join lets them quit side by side, so the waits below
    // overlap.
    for (auto& handle : handles) (void)handle.stop_tx.try_send(Stop{});
    std::size_t left = handles.size();
    for (auto& handle : handles) {
        auto joined = co_await async::with_timeout(options_.stop_timeout, handle.task.join());
        // The first timeout ends the waiting, and left counts that bot and those after it. With
        // five bots and the third too slow, left is 3, even if the last two have already ended.
        if (!joined) break;
        --left;
    }
    if (left > 0) log_stop_slow(left);
}

// Keeps just the latest status per bot: if two arrive before the writer wakes, the first is
// overwritten and never stored. A full wake channel can be ignored, as the pending token will make
// the writer collect this note too.
void Supervisor::note_status(const std::string& id, std::string_view status, std::string_view message) {
    std::lock_guard lock(status_mutex_);
    auto& note = statuses_[id];
    note.status = std::string(status);
    note.message = message.empty() ? std::nullopt : std::optional<std::string>(storable_text(message));
    if (status_wake_) (void)status_wake_->try_send(std::monostate{});
}

asio::awaitable<void> Supervisor::run_status_writer() {
    auto& wake = *status_wake_rx_;
    for (;;) {
        // An empty result means the sender is gone. The round is still finished before the loop
        // ends, so notes left by stopping bots are written.
        const bool open = (co_await wake.recv()).has_value();
        std::unordered_map<std::string, StatusNote> due;
        {
            std::lock_guard lock(status_mutex_);
            // Swapping the map out keeps the lock short: runners can note new statuses while the
            // database writes are awaited.
            due.swap(statuses_);
        }
        for (auto& [id, note] : due) {
            auto written = co_await set_bot_status(manager_->db, id, note.status, note.message);
            if (!written) log_status_failed(id, written.error().text());
        }
        if (!open) break;
    }
}

}  // namespace bot
