// The runner against a real ngircd, watched by a raw client in the bot's channel.
#include "bot/runner.hpp"

#include "irc_testing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <future>

namespace asio = boost::asio;
using namespace irc_testing;

namespace {

// An I/O thread and a script pool, and runners started on them.
class Harness {
public:
    // Members are initialised in the order of their declaration, so io_ and the work guard exist
    // before the thread calls run(). Without the guard, run() would return at once for lack of
    // work.
    Harness() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~Harness() {
        // The runners are stopped and waited for while the I/O thread still runs, because their
        // coroutines need it to finish. Only then is the guard dropped and the context stopped.
        // The wait is bounded, so a stuck runner cannot hang the test here.
        for (auto& r : runners_) r->stop();
        for (auto& f : done_) f.wait_for(kGenerous);
        work_.reset();
        io_.stop();
        thread_.join();
        scripts_.join();
    }

    // The callbacks keep a reference to rec, so the recorder has to outlive the run; declaring it
    // before the harness gives that order. allow has to be a list that parses, as the result is
    // dereferenced directly.
    std::shared_ptr<bot::Runner> start(bot::BotSettings settings, Recorder& rec, std::string allow = "127.0.0.1/32",
                                       bot::RunnerOptions options = fast_options()) {
        auto runner = bot::Runner::create(
            io_.get_executor(), scripts_.get_executor(), std::move(settings), *bot::irc::parse_allow_list(allow),
            {.log = [&rec](std::string_view l, std::string_view m) { rec.log(l, m); },
             .status = [&rec](std::string_view s, std::string_view m) { rec.status(s, m); }},
            std::move(options));
        // The promise is shared with the completion handler, which runs long after start() has
        // returned. It is set whether run() returned or threw, so finished() tells that the run
        // ended, not how.
        auto done = std::make_shared<std::promise<void>>();
        // Futures are stored in the order of the start() calls, which is the index that finished()
        // takes.
        done_.push_back(done->get_future());
        asio::co_spawn(io_, runner->run(), [done](std::exception_ptr) { done->set_value(); });
        runners_.push_back(runner);
        return runner;
    }

    // Waits until the runner's run() has completed.
    bool finished(std::size_t i) { return done_.at(i).wait_for(kGenerous) == std::future_status::ready; }

    // Short backoffs let a reconnect happen well within a test's wait, and the script limits are
    // small enough for a runaway handler to hit them quickly.
    static bot::RunnerOptions fast_options() {
        bot::RunnerOptions o;
        o.client.rate = {.burst = 20, .interval = std::chrono::milliseconds(100)};
        o.client.backoff_initial = std::chrono::milliseconds(100);
        o.client.backoff_max = std::chrono::milliseconds(500);
        o.limits.instructions = 5'000'000;
        // 2 << 20 is 2097152 bytes, the 2048 KiB that the memory error in the tests quotes.
        o.limits.memory_bytes = 2 << 20;
        o.limits.deadline = std::chrono::seconds(5);
        return o;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    asio::thread_pool scripts_{2};
    std::vector<std::shared_ptr<bot::Runner>> runners_;
    std::vector<std::future<void>> done_;
};

const char* kScript = R"(
    bot.on("message", function(e)
        if e.text == "!ping" then bot.say(e.channel, "pong " .. e.nick .. " from " .. bot.nick) end
        if e.text == "!inject" then bot.say(e.channel, "one\r\nQUIT :gone\nPRIVMSG #test :two\0three") end
        if e.text == "!loop" then while true do end end
        if e.text == "!alloc" then local t = {} while true do t[#t + 1] = string.rep("x", 4096) .. #t end end
        if e.text == "!error" then error("deliberate") end
        bot.log("info", "heard " .. e.nick .. ": " .. e.text)
    end)
    bot.on("join", function(e) if e.nick ~= bot.nick then bot.notice(e.nick, "hello " .. e.nick) end end)
)";

TEST(RunnerIrcd, ConnectsJoinsAnswersAndSurvivesBadScripts) {
    // Destruction runs in reverse: the harness ends the runner while the recorder and the server
    // still exist.
    Ngircd server;
    Recorder rec;
    Harness h;
    h.start({.id = "b1", .nick = "scriptbot", .network_addr = server.addr(), .channels = {"#test", "#other"},
             .script = kScript},
            rec);
    // The bot has to be in the channel before the tester joins. Otherwise it would not see that
    // join and greet the tester, and its own JOIN would turn up among the lines checked at the
    // end.
    ASSERT_TRUE(rec.wait_status("running"));
    ASSERT_TRUE(rec.wait_log("joined #test"));
    ASSERT_TRUE(rec.wait_log("joined #other"));

    RawClient tester(server.port());
    tester.register_and_join("tester", "#test");
    ASSERT_TRUE(tester.wait_for("NOTICE tester :hello tester"));

    tester.send("PRIVMSG #test :!ping");
    ASSERT_TRUE(tester.wait_for("PRIVMSG #test :pong tester from scriptbot"));
    ASSERT_TRUE(rec.wait_log("heard tester: !ping"));

    // CR, LF and NUL cannot end the line early: one PRIVMSG arrives, and the bot stays.
    tester.send("PRIVMSG #test :!inject");
    auto injected = tester.wait_for(":one");
    ASSERT_TRUE(injected);
    // Without CR, both LFs and NUL, the pieces of the script's text close up into one parameter:
    // one, QUIT :gone, PRIVMSG #test :two and three.
    EXPECT_TRUE(injected->ends_with("PRIVMSG #test :oneQUIT :gonePRIVMSG #test :twothree")) << *injected;

    struct Bad {
        const char* text;
        const char* error;
    };
    // The leading "error " is the log level that Recorder puts before the message. The loop must
    // run into the instruction budget, not the 5-second deadline.
    const Bad bad[] = {
        {"!loop", "error script error in message handler: instruction budget exceeded"},
        {"!alloc", "error script error in message handler: memory limit exceeded (2048 KiB)"},
        {"!error", "error script error in message handler: script:7: deliberate"},
    };
    // A ping after each failure shows that the handler still works. wait_for has already consumed
    // the earlier pongs, so each match is a fresh answer.
    for (const auto& b : bad) {
        tester.send(std::string("PRIVMSG #test :") + b.text);
        ASSERT_TRUE(rec.wait_log(b.error)) << b.text;
        tester.send("PRIVMSG #test :!ping");
        ASSERT_TRUE(tester.wait_for("PRIVMSG #test :pong tester from scriptbot")) << "after " << b.text;
    }
    // Everything the bot said is one of its meant lines.
    const std::vector<std::string> meant = {"PRIVMSG #test :pong tester from scriptbot",
                                            "PRIVMSG #test :oneQUIT :gonePRIVMSG #test :twothree",
                                            "NOTICE tester :hello tester"};
    // seen holds the lines that wait_for read, other senders included. After the source prefix is
    // cut at the first space, the rest must equal a meant line exactly, so a stray QUIT or second
    // PRIVMSG would show.
    for (const auto& line : tester.seen) {
        if (!line.starts_with(":scriptbot!")) continue;
        auto body = line.substr(line.find(' ') + 1);
        EXPECT_NE(std::find(meant.begin(), meant.end(), body), meant.end()) << "unexpected from the bot: " << line;
    }

    auto lines = rec.lines();
    // Guards the fixed indexes below; a recorded line is the level, a space and the message.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "info connecting");
    EXPECT_EQ(lines[1], "info connected");
    auto statuses = rec.statuses();
    EXPECT_EQ(statuses[0], "connecting");
    EXPECT_EQ(statuses[1], "running");
}

TEST(RunnerIrcd, StopSendsQuitAndReportsStopped) {
    Ngircd server;
    Recorder rec;
    Harness h;
    // The watcher joins before the bot starts, since the server shows a JOIN or QUIT only to those
    // who share the channel at that moment.
    RawClient tester(server.port());
    tester.register_and_join("watcher", "#test");
    auto runner = h.start({.id = "b2", .nick = "quitter", .network_addr = server.addr(), .channels = {"#test"}}, rec);
    ASSERT_TRUE(tester.wait_for(":quitter!"));  // its JOIN
    runner->stop();
    auto quit = tester.wait_for(" QUIT ");
    ASSERT_TRUE(quit);
    EXPECT_TRUE(quit->starts_with(":quitter!")) << *quit;
    // The last status and log line are final only once run() has completed, so this wait has to
    // come before back() is read.
    ASSERT_TRUE(h.finished(0));
    EXPECT_EQ(rec.statuses().back(), "stopped");
    EXPECT_EQ(rec.lines().back(), "info disconnected: stopped");
}

TEST(RunnerIrcd, ReconnectsAfterTheServerRestarts) {
    Ngircd server;
    Recorder rec;
    Harness h;
    h.start({.id = "b3", .nick = "phoenix", .network_addr = server.addr(), .channels = {"#test"}}, rec);
    ASSERT_TRUE(rec.wait_log("joined #test"));
    server.stop();
    // The drop must be noticed before the server returns. The status needle combines the state
    // "connecting" with its reason, joined by Recorder with a colon.
    ASSERT_TRUE(rec.wait_log("disconnected: "));
    ASSERT_TRUE(rec.wait_status("connecting: disconnected: "));
    // The server comes back on the same port, so the address given to the runner is still right.
    server.start();
    // The first join is still in the record, so only a count of 2 proves that the bot joined
    // again.
    ASSERT_TRUE(rec.wait_log("joined #test", 2));
    ASSERT_TRUE(rec.wait_status("running", 2));
    RawClient tester(server.port());
    tester.register_and_join("checker", "#test");
    // register_and_join has already consumed the names list sent on joining, so the 353 awaited
    // next answers this request.
    tester.send("NAMES #test");
    auto names = tester.wait_for(" 353 ");
    ASSERT_TRUE(names);
    EXPECT_NE(names->find("phoenix"), std::string::npos) << *names;
}

TEST(RunnerIrcd, ATakenNickFallsBack) {
    Ngircd server;
    Recorder rec;
    Harness h;
    // The holder must own the nick before the bot registers, or the bot would get it and have no
    // need to fall back.
    RawClient holder(server.port());
    holder.register_and_join("samename", "#test");
    h.start({.id = "b4", .nick = "samename", .network_addr = server.addr(), .channels = {"#test"},
             .script = "bot.on('connect', function() bot.log('info', 'I am ' .. bot.nick) end)"},
            rec);
    ASSERT_TRUE(rec.wait_log("nick samename is taken, trying samename_"));
    // Shows that bot.nick in a script is the nick in use, not the one in the settings.
    ASSERT_TRUE(rec.wait_log("I am samename_"));
    ASSERT_TRUE(holder.wait_for(":samename_!"));
}

TEST(RunnerIrcd, FailuresThatEndTheRunSayWhy) {
    Ngircd server;
    struct Case {
        const char* name;
        bot::BotSettings settings;
        std::string allow;
        const char* status;
    };
    // Rows that test something other than the address allow loopback, so a refused connection
    // cannot be what ends them. The bad scheme needs no such entry, as it is rejected as an
    // address.
    const Case cases[] = {
        {"script that does not load",
         {.id = "c1", .nick = "broken", .network_addr = server.addr(), .script = "bot.on("},
         "127.0.0.1/32",
         "error: script failed to load: script:1: unexpected symbol near <eof>"},
        {"loopback without allow-list",
         {.id = "c2", .nick = "nosy", .network_addr = server.addr()},
         "",
         "error: refusing to connect: 127.0.0.1 is a loopback address"},
        {"bad address",
         {.id = "c3", .nick = "lost", .network_addr = "gopher://x"},
         "",
         "error: invalid network address: unsupported scheme (use ircs:// or irc://)"},
        {"SASL on a server without it",
         {.id = "c4", .nick = "secret", .network_addr = server.addr(), .sasl_username = "u", .sasl_password = "p"},
         "127.0.0.1/32",
         "error: SASL authentication failed: the server does not offer SASL"},
    };
    Harness h;
    // The runners' callbacks hold references to the recorders; separate allocation keeps those
    // addresses fixed while the vector grows.
    std::vector<std::unique_ptr<Recorder>> recs;
    for (const auto& c : cases) {
        recs.push_back(std::make_unique<Recorder>());
        h.start(c.settings, *recs.back(), c.allow);
    }
    // The runs overlap, and i picks the case, its recorder and its future alike, as all three were
    // filled in the same order.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(h.finished(i)) << cases[i].name;
        auto statuses = recs[i]->statuses();
        ASSERT_FALSE(statuses.empty()) << cases[i].name;
        EXPECT_EQ(statuses.back(), cases[i].status) << cases[i].name;
        auto lines = recs[i]->lines();
        ASSERT_FALSE(lines.empty()) << cases[i].name;
        // substr(6) removes the level "error " from the last log line, so that log and status are
        // shown to give the same reason.
        EXPECT_EQ("error: " + lines.back().substr(6), cases[i].status) << cases[i].name;
    }
}

}  // namespace
