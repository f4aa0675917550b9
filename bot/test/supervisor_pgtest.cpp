// Bots run from the database: a real PostgreSQL, a real ngircd, a raw IRC client in the bots'
// channel and WebSocket subscribers of the log route.
#include "supervisor.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irc_testing.hpp"
#include "support.hpp"

namespace {

using namespace bot_test;
using irc_testing::Ngircd;
using irc_testing::RawClient;

// Polls a condition (a database read) until it holds or the generous deadline passes.
bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps the deadline fixed even if the system time is changed. The condition
    // is tested before the first sleep, so a state that already holds costs no wait; on timeout
    // the result is false and the caller's ASSERT reports it.
    const auto until = std::chrono::steady_clock::now() + generous;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);  // polling a state, not synchronising
    }
    return false;
}

// The answer is sent before the "heard" line is logged, so for one message that line is the last
// the script writes. "!burst" writes 3000 debug lines from a single event, then its own "heard"
// line.
const char* kScript = R"(
    bot.on("message", function(e)
        if e.text == "!ping" then bot.say(e.channel, "pong " .. e.nick) end
        if e.text == "!burst" then for i = 1, 3000 do bot.log("debug", "burst " .. i) end end
        bot.log("info", "heard " .. e.nick .. ": " .. e.text)
    end)
)";

// The service with its bots: the log writer and the supervisor on the Service's io_context.
struct Bots {
    // Declare this after the Service in a test: it keeps a reference, and its destructor still
    // needs the Service's io_context threads running to finish both coroutines.
    explicit Bots(Service& s, bot::SupervisorOptions options = fast()) : service(s) {
        // The manager and the promise are parameters, not captures, because a coroutine copies its
        // parameters into its own frame. Captures would live in this local lambda, which is gone
        // once the constructor returns while the writer is still running.
        auto writer = [](std::shared_ptr<bot::BotManager> m, std::promise<void>* done) -> asio::awaitable<void> {
            co_await m->run_log_writer();
            done->set_value();
        };
        asio::co_spawn(service.ioc, writer(service.manager, &writer_done), asio::detached);
        supervisor = bot::Supervisor::create(service.ioc.get_executor(), scripts.get_executor(), service.manager,
                                             service.settings, std::move(options));
        // The completion handler sets the promise whether run() returns or throws, so the
        // destructor's wait ends in both cases. An exception is dropped here and shows up only
        // through the test's own expectations.
        asio::co_spawn(service.ioc, supervisor->run(), [this](std::exception_ptr) { supervisor_done.set_value(); });
    }
    // The order matters: the supervisor ends first, while the log writer is still there to take
    // the bots' last lines, then the logs are closed so the writer can finish. Both waits come
    // before the promises are destroyed, since the coroutines set them through pointers into this
    // object. Each wait is bounded, so a hang delays the teardown instead of blocking it for good.
    ~Bots() {
        supervisor->stop();
        (void)supervisor_done.get_future().wait_for(generous);
        service.manager->close_logs();
        (void)writer_done.get_future().wait_for(generous);
        scripts.join();
    }

    static bot::SupervisorOptions fast() {
        bot::SupervisorOptions o;
        o.allow = *bot::irc::parse_allow_list("127.0.0.1/32");
        // Short intervals and backoffs keep the reconnect tests quick. They have to stay well
        // below the 60 seconds of generous, or the polling would give up before the bot has tried
        // again.
        o.runner.client.rate = {.burst = 20, .interval = std::chrono::milliseconds(100)};
        o.runner.client.backoff_initial = 100ms;
        o.runner.client.backoff_max = 500ms;
        o.runner.limits.deadline = 5s;
        o.reconnect_initial = 200ms;
        o.reconnect_max = 1s;
        o.listen_idle = 2s;
        return o;
    }

    Service& service;
    // Handed to the supervisor as the executor for scripts, separate from the Service's
    // io_context, so a busy script does not take up one of the two threads that serve the
    // database, the routes and the IRC connections.
    asio::thread_pool scripts{2};
    std::shared_ptr<bot::Supervisor> supervisor;
    std::promise<void> supervisor_done;
    std::promise<void> writer_done;
};

// Takes several statements separated by semicolons. A database error becomes an exception, which
// fails the running test at once.
void sql(Service& s, const std::string& statement) {
    auto done = run_on(s.ioc, s.pool->batch(statement));
    if (!done) throw std::runtime_error(done.error().text());
}

// Returns the first column of each row as text, with "(null)" for a null. Other types have to be
// cast in the query, as the callers do with ::text.
std::vector<std::string> column(Service& s, const std::string& query) {
    auto rows = run_on(s.ioc, s.pool->query(query));
    if (!rows) throw std::runtime_error(rows.error().text());
    std::vector<std::string> out;
    for (const pg::Row& row : *rows) out.push_back(row.get<std::optional<std::string>>(0).value().value_or("(null)"));
    return out;
}

// Joins status and message, as in "error: script failed to load"; without a message it is the bare
// status, such as "running". The coalesce is needed because joining a null in SQL makes the whole
// result null. A missing row gives an empty string.
std::string status_of(Service& s, const std::string& id) {
    auto v = column(s, "select status || coalesce(': ' || status_message, '') from bots where id = '" + id + "'");
    return v.empty() ? "" : v[0];
}

// The owner is alice, the user the log stream subscribers sign in as. The bot and its script are
// two separate commits, so with a supervisor already running the bot can be seen before its
// script. A null script leaves the bot without a bot_scripts row.
void add_bot(Service& s, const std::string& id, const std::string& nick, const std::string& addr,
             const std::string& channel, const char* script, bool enabled = true) {
    auto added = run_on(s.ioc, s.pool->execute("insert into bots (id, user_id, name, nick, network_addr, channels, "
                                               "enabled) values ($1, 'alice', 'Wired', $2, $3, $4, $5)",
                                               id, nick, addr, std::vector<std::string>{channel}, enabled));
    if (!added) throw std::runtime_error(added.error().text());
    if (!script) return;
    auto scripted =
        run_on(s.ioc, s.pool->execute("insert into bot_scripts (bot_id, source) values ($1, $2)", id, std::string(script)));
    if (!scripted) throw std::runtime_error(scripted.error().text());
}

// Reads until `nick` sends `command` (JOIN, QUIT, ...) and answers that line.
std::optional<std::string> saw(RawClient& client, const std::string& nick, const std::string& command) {
    // One deadline covers the whole search: each wait gets just the time that is left, so a stream
    // of lines from other nicks cannot extend it.
    const auto until = std::chrono::steady_clock::now() + generous;
    while (std::chrono::steady_clock::now() < until) {
        auto line = client.wait_for(" " + command, until - std::chrono::steady_clock::now());
        if (!line) return std::nullopt;
        // The "!" after the nick stops "bot" from matching "bot2", and the prefix test rejects
        // channel text that merely contains the command. Lines that don't match are dropped, so
        // successive calls must ask for events in the order they happen.
        if (line->starts_with(":" + nick + "!") && line->find(" " + command + " ") != std::string::npos) return line;
    }
    return std::nullopt;
}

std::string message_of(const std::string& json_text) { return nlohmann::json::parse(json_text)["message"]; }

// The channel the triggers announce on, read on a session of its own: after each statement a
// marker notification closes what that statement announced.
TEST(ChangeNotifications, OnlyWhatARunningBotDependsOn) {
    Service service;
    // Both rows go in before the LISTEN below, so their own insert notifications are not delivered
    // to this session.
    service.add_bot("b1", "alice");
    service.add_bot("b2", "alice");
    auto listener = run_on(service.ioc, pg::Connection::connect(service.ioc.get_executor(), service.settings, generous));
    ASSERT_TRUE(listener) << listener.error().text();
    auto& conn = **listener;
    ASSERT_TRUE(run_on(service.ioc, conn.listen(bot::bot_changes_channel)));
    // PostgreSQL by default takes notification payloads shorter than 8000 bytes, so an id of 8000
    // is the shortest that no longer fits.
    const std::string long_id(8000, 'x');

    struct Case {
        const char* name;
        std::string statement;
        // Must be in ascending order, because the received payloads are sorted before the
        // comparison.
        std::vector<std::string> payloads;
    };
    // The cases run in order on the same rows and build on each other: setting the SASL name to
    // null is a change only after 'u' was stored, the id change needs b3 from the insert before
    // it, and the repeated script needs the one inserted just above.
    const Case cases[] = {
        {"status written by the service", "update bots set status = 'running', status_message = 'ok', updated_at = now()", {}},
        {"the name, shown on the page only", "update bots set name = 'Renamed' where id = 'b1'", {}},
        {"an update that changes nothing", "update bots set nick = nick where id = 'b1'", {}},
        {"enabled", "update bots set enabled = true where id = 'b1'", {"b1"}},
        {"nick", "update bots set nick = 'other' where id = 'b2'", {"b2"}},
        {"network", "update bots set network_addr = 'irc://irc.example.net' where id = 'b1'", {"b1"}},
        {"SASL name", "update bots set sasl_username = 'u' where id = 'b1'", {"b1"}},
        {"SASL name, set to null", "update bots set sasl_username = null where id = 'b1'", {"b1"}},
        {"SASL password", "update bots set sasl_password = 'p' where id = 'b2'", {"b2"}},
        {"channels", "update bots set channels = '{#a,#b}' where id = 'b1'", {"b1"}},
        {"both rows", "update bots set enabled = not enabled", {"b1", "b2"}},
        {"a new bot", "insert into bots (id, user_id, name, nick, network_addr) values ('b3', 'u', 'n', 'n', 'a')", {"b3"}},
        {"an id that changes", "update bots set id = 'b4' where id = 'b3'", {"b3", "b4"}},
        {"a script", "insert into bot_scripts (bot_id, source) values ('b1', 'x = 1')", {"b1"}},
        {"the same script again", "update bot_scripts set source = 'x = 1', updated_at = now()", {}},
        {"an edited script", "update bot_scripts set source = 'x = 2'", {"b1"}},
        {"a removed script", "delete from bot_scripts where bot_id = 'b1'", {"b1"}},
        {"a deleted bot with its script", "insert into bot_scripts values ('b2', 'y = 1'); delete from bots where id = 'b2'",
         {"b2"}},  // the same notification twice in one transaction is sent once
        {"an id too long for a payload: read everything",
         "insert into bots (id, user_id, name, nick, network_addr) values ('" + long_id + "', 'u', 'n', 'n', 'a')", {""}},
    };
    for (const auto& c : cases) {
        sql(service, c.statement);
        // A separate, later commit, and PostgreSQL delivers notifications in commit order, so
        // whatever the statement announced arrives before the marker. That also proves silence
        // without waiting for a timeout: with nothing announced, the marker comes first and the
        // list stays empty.
        sql(service, "select pg_notify('bot_changes', 'marker')");
        std::vector<std::string> got;
        for (;;) {
            auto note = run_on(service.ioc, conn.next_notification(generous));
            ASSERT_TRUE(note) << c.name << ": " << note.error().text();
            if (note->payload == "marker") break;
            got.push_back(note->payload);
        }
        std::sort(got.begin(), got.end());  // rows of one statement come in no set order
        EXPECT_EQ(got, c.payloads) << c.name;
    }
}

TEST(Bots, RunFromTheDatabaseAndFollowItsChanges) {
    Ngircd ircd;
    Service service;
    // In the channel before the bot starts, otherwise its JOIN would be missed.
    RawClient watcher(ircd.port());
    watcher.register_and_join("watcher", "#room");
    add_bot(service, "b1", "wirebot", ircd.addr(), "#room", kScript);
    add_bot(service, "off", "offbot", ircd.addr(), "#room", nullptr, false);
    service.add_bot("b2", "alice");  // another bot, disabled: never started
    // A subscriber from before the bot starts sees every line it publishes.
    WsClient stream(service.port(), "/bots/b1/logs/ws", browser(service, "alice"));

    Bots bots(service);
    ASSERT_TRUE(saw(watcher, "wirebot", "JOIN")) << "the bot never joined";
    ASSERT_TRUE(eventually([&] { return status_of(service, "b1") == "running"; })) << status_of(service, "b1");
    watcher.send("PRIVMSG #room :!ping");
    ASSERT_TRUE(watcher.wait_for("PRIVMSG #room :pong watcher"));

    // Live lines in order, the same as the stored ones.
    std::vector<std::string> live;
    // Stops at the script's last line for this message. Nothing else is said in the channel until
    // the comparison, so the stored rows and the live lines cover the same span.
    while (live.empty() || live.back() != "heard watcher: !ping") {
        auto text = stream.read();
        ASSERT_TRUE(text) << "stream ended early after " << live.size();
        live.push_back(message_of(*text));
    }
    EXPECT_EQ(live.front(), "connecting");
    EXPECT_NE(std::find(live.begin(), live.end(), "joined #room"), live.end());
    // Compared without polling, so a line has to be stored by the time a subscriber receives it.
    EXPECT_EQ(column(service, "select message from bot_logs where bot_id = 'b1' order by created_at, id"), live);
    EXPECT_EQ(status_of(service, "off"), "stopped");
    EXPECT_EQ(status_of(service, "b2"), "stopped");

    // A burst is stored whole and in order, without holding the bot up.
    watcher.send("PRIVMSG #room :!burst");
    watcher.send("PRIVMSG #room :!ping");
    ASSERT_TRUE(watcher.wait_for("PRIVMSG #room :pong watcher"));
    // Storing may lag behind the bot's answer, hence the polling. Once the count is 3000, the
    // indexing below stays in range.
    ASSERT_TRUE(eventually([&] {
        return column(service, "select count(*)::text from bot_logs where message like 'burst %'")[0] == "3000";
    }));
    const auto burst = column(service, "select message from bot_logs where message like 'burst %' order by id");
    // Lua counts from 1, so index 0 holds "burst 1" and index 2999 holds "burst 3000". ASSERT
    // stops at the first gap instead of reporting each later line as well.
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(burst[i], "burst " + std::to_string(i + 1));

    // Disabled: QUIT, its streams end, status stopped.
    sql(service, "update bots set enabled = false where id = 'b1'");
    ASSERT_TRUE(saw(watcher, "wirebot", "QUIT"));
    // Drains what is still queued, burst lines included, until the server ends the stream.
    while (stream.read()) {
    }
    ASSERT_TRUE(eventually([&] { return status_of(service, "b1") == "stopped"; })) << status_of(service, "b1");

    // Enabled again: back in the channel.
    sql(service, "update bots set enabled = true where id = 'b1'");
    ASSERT_TRUE(saw(watcher, "wirebot", "JOIN")) << "not restarted";
    WsClient second(service.port(), "/bots/b1/logs/ws", browser(service, "alice"));

    // A new script: the old runner quits, the new one answers.
    sql(service, "update bot_scripts set source = 'bot.on(\"message\", function(e) bot.say(e.channel, \"v2 \" .. e.text) end)' "
                 "where bot_id = 'b1'");
    // QUIT is awaited before JOIN because both runners use the same nick: the old one has to leave
    // first. A JOIN arriving earlier would be dropped by the first call and the second would time
    // out.
    ASSERT_TRUE(saw(watcher, "wirebot", "QUIT"));
    ASSERT_TRUE(saw(watcher, "wirebot", "JOIN"));
    while (second.read()) {
    }  // the old runner's stream ended with it
    watcher.send("PRIVMSG #room :hello");
    ASSERT_TRUE(watcher.wait_for("PRIVMSG #room :v2 hello"));

    // Deleted: gone from the channel and from the running bots.
    sql(service, "delete from bots where id = 'b1'");
    ASSERT_TRUE(saw(watcher, "wirebot", "QUIT"));
    // The deleted row has no status left to read, so the manager's own list is checked. The other
    // two bots are disabled, so an empty list means b1 is gone.
    ASSERT_TRUE(eventually([&] { return run_on(service.ioc, service.manager->bots.read())->empty(); }));
}

TEST(Bots, ReconnectAfterTheIrcServerRestarts) {
    Ngircd ircd;
    Service service;
    add_bot(service, "b1", "wirebot", ircd.addr(), "#room", kScript);
    Bots bots(service);
    ASSERT_TRUE(eventually([&] { return status_of(service, "b1") == "running"; })) << status_of(service, "b1");

    ircd.stop();
    // Just the start is compared, since the rest of the message gives the reason for the
    // disconnect.
    ASSERT_TRUE(eventually([&] { return status_of(service, "b1").starts_with("connecting: disconnected"); }))
        << status_of(service, "b1");
    ircd.start();
    // Connected after the restart, as an earlier client would have lost its connection too. The
    // bot's row still holds the old address, so the server has to return on the same port.
    RawClient watcher(ircd.port());
    watcher.register_and_join("watcher", "#room");
    ASSERT_TRUE(eventually([&] { return status_of(service, "b1") == "running"; })) << status_of(service, "b1");
    // "running" comes with the welcome; the bot's JOIN may still be on its way, and a line sent
    // to the channel before it arrives never reaches the bot. Ask again until it answers.
    bool answered = false;
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        watcher.send("PRIVMSG #room :!ping");
        answered = watcher.wait_for("PRIVMSG #room :pong watcher", std::chrono::seconds(3)).has_value();
    }
    ASSERT_TRUE(answered);
}

TEST(Bots, ALostNotificationConnectionIsRecoveredAndNothingIsMissed) {
    Ngircd ircd;
    Service service;
    RawClient watcher(ircd.port());
    watcher.register_and_join("watcher", "#room");
    add_bot(service, "b1", "wirebot", ircd.addr(), "#room", kScript);
    auto options = Bots::fast();
    options.reconnect_initial = 1s;  // long enough for the change below to fall in the gap
    options.listen_idle = 60s;       // no ping replaces the LISTEN as the session's last statement
    Bots bots(service, options);
    ASSERT_TRUE(saw(watcher, "wirebot", "JOIN"));
    ASSERT_EQ(bots.supervisor->listen_sessions(), 1u);

    // pg_stat_activity shows each session's latest statement, which is how the listening one is
    // found. This query starts with "select" and so does not match its own pattern, and the
    // database name keeps sessions of other databases on the server out of it.
    const auto killed = column(service, "select pg_terminate_backend(pid)::text from pg_stat_activity "
                                        "where query like 'LISTEN %bot_changes%' and datname = current_database()");
    ASSERT_EQ(killed, std::vector<std::string>{"true"});
    // Nobody is listening during the gap, so the notifications for these two changes are lost. The
    // supervisor can learn of them only by reading the tables again after it reconnects.
    sql(service, "update bots set enabled = false where id = 'b1'");
    add_bot(service, "b2", "newbot", ircd.addr(), "#room", nullptr);

    ASSERT_TRUE(saw(watcher, "newbot", "JOIN")) << "the bot added meanwhile never came";
    ASSERT_TRUE(eventually([&] { return status_of(service, "b1") == "stopped"; })) << status_of(service, "b1");
    // At least two, since a further reconnect in the meantime would not be an error.
    EXPECT_GE(bots.supervisor->listen_sessions(), 2u);
}

TEST(Bots, ABadScriptOrAddressIsAnErrorStatusAndTheOthersRunOn) {
    Ngircd ircd;
    Service service;
    RawClient watcher(ircd.port());
    watcher.register_and_join("watcher", "#room");
    add_bot(service, "broken", "brokenbot", ircd.addr(), "#room", "this is not lua");
    // A private address outside the allow list of fast(), so the bot has to be refused with an
    // error that says so.
    add_bot(service, "inside", "insidebot", "irc://10.0.0.1:6667", "#room", nullptr);
    add_bot(service, "fine", "finebot", ircd.addr(), "#room", kScript);
    Bots bots(service);
    ASSERT_TRUE(saw(watcher, "finebot", "JOIN"));
    ASSERT_TRUE(eventually([&] { return status_of(service, "broken").starts_with("error: script failed to load"); }))
        << status_of(service, "broken");
    ASSERT_TRUE(eventually([&] { return status_of(service, "inside").starts_with("error: "); }))
        << status_of(service, "inside");
    EXPECT_NE(status_of(service, "inside").find("private"), std::string::npos) << status_of(service, "inside");
    EXPECT_FALSE(column(service, "select message from bot_logs where bot_id = 'broken' and level = 'error'").empty());

    // Fixing the script brings it up.
    sql(service, "update bot_scripts set source = 'bot.log(\"info\", \"fixed\")' where bot_id = 'broken'");
    // A bot in error status still has to react to a change of its script; no restart of the
    // service is involved.
    ASSERT_TRUE(saw(watcher, "brokenbot", "JOIN"));
    ASSERT_TRUE(eventually([&] { return status_of(service, "broken") == "running"; })) << status_of(service, "broken");
}

}  // namespace
