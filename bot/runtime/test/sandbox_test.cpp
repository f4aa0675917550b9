/*
 * Loads small Lua scripts into lua::Sandbox and compares what reaches the host with the expected
 * text. A script's top level runs inside load; after that dispatch feeds it events, run_timers
 * feeds it time, and handlers answer through the Recorder. A failed load gives its text in the
 * expected's error, while a failing handler or timer leaves a "log error" line with the host and
 * the sandbox stays usable. Tests declare the host before the script, so it outlives the sandbox.
 */
#include "bot/lua/sandbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lua = bot::lua;
using namespace std::chrono_literals;

namespace {

// Flattens host calls of different kinds into one ordered list, so a single vector comparison
// checks arguments and order together.
struct Recorder : lua::Host {
    std::vector<std::string> calls;  // "say #c hi", "log info text"
    std::expected<void, std::string> say(std::string_view t, std::string_view x) override {
        // The one refusal: it returns before recording, so the target "no spaces allowed" leaves
        // no say line, and the script gets a Lua error ending in "bot.say: invalid target".
        if (t.find(' ') != t.npos) return std::unexpected("invalid target");
        calls.push_back("say " + std::string(t) + " " + std::string(x));
        return {};
    }
    std::expected<void, std::string> notice(std::string_view t, std::string_view x) override {
        calls.push_back("notice " + std::string(t) + " " + std::string(x));
        return {};
    }
    std::expected<void, std::string> join(std::string_view c) override {
        calls.push_back("join " + std::string(c));
        return {};
    }
    std::expected<void, std::string> part(std::string_view c) override {
        calls.push_back("part " + std::string(c));
        return {};
    }
    void log(std::string_view level, std::string_view text) override {
        calls.push_back("log " + std::string(level) + " " + std::string(text));
    }
};

lua::Limits fast_limits() {
    lua::Limits l;
    // 1 << 20 is 1048576 bytes, the 1024 KiB that the expected memory errors quote.
    l.memory_bytes = 1 << 20;
    l.instructions = 2'000'000;
    l.deadline = 5s;  // generous: the instruction budget is what these tests hit
    return l;
}

lua::Event message(std::string text) {
    return {.type = "message", .nick = "ann", .target = "#c", .channel = "#c", .text = std::move(text),
            .tags = {{"time", "2024-01-01T00:00:00.000Z"}}, .time = "2024-01-01T00:00:00.000Z"};
}

TEST(Sandbox, HandlersSeeTheEventAndCallTheBot) {
    Recorder host;
    // The print at the end of the script runs during load, so its line is recorded before those of
    // the events. The handlers between them use say, log, notice, join and part.
    auto script = lua::Sandbox::load(R"(
        bot.on("message", function(e)
            if e.text == "!ping" then bot.say(e.channel, "pong " .. e.nick .. " " .. bot.nick) end
            bot.log("info", e.target .. "|" .. e.text .. "|" .. e.tags.time .. "|" .. e.time)
        end)
        bot.on("join", function(e) bot.notice(e.nick, "welcome to " .. e.channel) end)
        bot.on("connect", function() bot.join("#extra"); bot.part("#old") end)
        print("loaded", 1, nil)
    )", host, fast_limits());
    ASSERT_TRUE(script) << script.error();
    auto& s = **script;
    // The nick is set after load, yet the pong carries it, because the handler reads bot.nick when
    // it runs.
    s.set_nick("botty");
    EXPECT_TRUE(s.dispatch(message("!ping")));
    EXPECT_TRUE(s.dispatch({.type = "join", .nick = "bob", .target = "#c", .channel = "#c"}));
    EXPECT_TRUE(s.dispatch({.type = "connect"}));
    // No handler for a type is not a failure: dispatch returns true and nothing is recorded.
    EXPECT_TRUE(s.dispatch({.type = "notice", .text = "no handler"}));
    EXPECT_FALSE(s.has_handlers("notice"));
    EXPECT_TRUE(s.has_handlers("message"));
    std::vector<std::string> want = {
        "log info loaded\t1\tnil",
        "say #c pong ann botty",
        "log info #c|!ping|2024-01-01T00:00:00.000Z|2024-01-01T00:00:00.000Z",
        "notice bob welcome to #c",
        "join #extra",
        "part #old",
    };
    EXPECT_EQ(host.calls, want);
}

TEST(Sandbox, DangerousLibrariesAreAbsent) {
    Recorder host;
    // Dotted names are walked from _G one part at a time, so string.dump is looked up as string,
    // then dump. "v and v[part]" keeps a missing parent as nil instead of raising an index error.
    auto script = lua::Sandbox::load(R"(
        local names = {"io", "package", "debug", "require", "dofile", "loadfile", "collectgarbage",
                       "coroutine", "string.dump", "os.execute", "os.getenv", "os.exit", "os.remove"}
        for _, n in ipairs(names) do
            local v = _G
            for part in n:gmatch("[^.]+") do v = v and v[part] end
            bot.log("info", n .. "=" .. type(v))
        end
        bot.log("info", "os.time=" .. type(os.time()) .. " os.date=" .. type(os.date("!%Y")) ..
                " os.clock=" .. type(os.clock()))
        bot.log("info", "dump via metatable=" .. type(("x").dump))
    )", host, fast_limits());
    ASSERT_TRUE(script) << script.error();
    // The os table itself survives with time, date and clock. dump is tried a second way because
    // string functions are also reachable through a string value, not just through the global
    // table.
    std::vector<std::string> want = {
        "log info io=nil", "log info package=nil", "log info debug=nil", "log info require=nil",
        "log info dofile=nil", "log info loadfile=nil", "log info collectgarbage=nil", "log info coroutine=nil",
        "log info string.dump=nil", "log info os.execute=nil", "log info os.getenv=nil", "log info os.exit=nil",
        "log info os.remove=nil", "log info os.time=number os.date=string os.clock=number",
        "log info dump via metatable=nil",
    };
    EXPECT_EQ(host.calls, want);
}

TEST(Sandbox, LoadTakesOnlyTextWithAnExplicitEnvironment) {
    Recorder host;
    // pcall wraps the two calls that raise, a missing environment and a reader function; a binary
    // chunk and a syntax error come back as nil plus a message, as in standard Lua. The first
    // chunk finds x = 41 in env and returns 42.
    auto script = lua::Sandbox::load(R"(
        local env = {x = 41}
        local f = load("return x + 1", "chunk", "t", env)
        bot.log("info", "env " .. f())
        bot.log("info", "no env " .. tostring(pcall(load, "return 1")))
        bot.log("info", "reader " .. select(2, pcall(load, function() return nil end, "c", "t", {})))
        local g, err = load("\27Lua binary", "bin", "b", {})
        bot.log("info", "binary " .. tostring(g) .. " " .. tostring(err ~= nil))
        local h, serr = load("return +", "bad", "t", {})
        bot.log("info", "syntax " .. tostring(h) .. " " .. serr)
    )", host, fast_limits());
    ASSERT_TRUE(script) << script.error();
    ASSERT_EQ(host.calls.size(), 5u);
    EXPECT_EQ(host.calls[0], "log info env 42");
    EXPECT_EQ(host.calls[1], "log info no env false");
    EXPECT_EQ(host.calls[2], "log info reader load: only text chunks are allowed");
    EXPECT_EQ(host.calls[3], "log info binary nil true");
    EXPECT_TRUE(host.calls[4].starts_with("log info syntax nil [string \"bad\"]:1:")) << host.calls[4];
}

// Each of these ruins one event; the next event runs as if nothing happened.
TEST(Sandbox, AFailingHandlerIsReportedAndTheScriptRunsOn) {
    struct Case {
        const char* name;
        const char* body;  // runs when the text is "bad"
        const char* error;
    };
    // The two catching loops check that pcall and xpcall cannot swallow the budget error, or the
    // script would go on for ever. The huge string asks for 1024 times the memory limit in one
    // call, while the table creeps up to it.
    const Case cases[] = {
        {"error", "error('boom')", "script error in message handler: script:3: boom"},
        {"error object", "error({})", "script error in message handler: (error object is a table value)"},
        {"endless loop", "while true do end", "script error in message handler: instruction budget exceeded"},
        {"loop that catches", "while true do pcall(function() while true do end end) end",
         "script error in message handler: instruction budget exceeded"},
        {"xpcall that catches", "while true do xpcall(function() while true do end end, function() return 1 end) end",
         "script error in message handler: instruction budget exceeded"},
        {"endless allocation", "local t = {} while true do t[#t + 1] = string.rep('x', 1000) .. #t end",
         "script error in message handler: memory limit exceeded (1024 KiB)"},
        {"one huge string", "local s = string.rep('x', 1 << 30)",
         "script error in message handler: memory limit exceeded (1024 KiB)"},
        {"bad call to the bot", "bot.say('no spaces allowed', 'x')",
         "script error in message handler: script:3: bot.say: invalid target"},
        {"bad log level", "bot.log('loud', 'x')",
         "script error in message handler: script:3: bad argument #1 to 'log' (invalid option 'loud')"},
        {"deep recursion", "local function f() return 1 + f() end f()", nullptr},
    };
    for (const auto& c : cases) {
        Recorder host;
        // The body lands on the third line of the script, hence "script:3:" in the expected
        // errors. The say after it runs only if the body finishes.
        std::string source = "bot.on('message', function(e)\n  if e.text == 'bad' then\n" + std::string(c.body) +
                             "\n  end\n  bot.say('#c', 'ok ' .. e.text)\nend)";
        auto script = lua::Sandbox::load(source, host, fast_limits());
        ASSERT_TRUE(script) << c.name << ": " << script.error();
        EXPECT_FALSE((*script)->dispatch(message("bad"))) << c.name;
        ASSERT_EQ(host.calls.size(), 1u) << c.name;
        if (c.error)
            EXPECT_EQ(host.calls[0], std::string("log error ") + c.error) << c.name;
        else
            EXPECT_TRUE(host.calls[0].starts_with("log error script error in message handler: ")) << host.calls[0];
        // The same sandbox gets a second event, so this passes only if the instruction budget
        // starts afresh and the memory of the failed run can be reclaimed.
        EXPECT_TRUE((*script)->dispatch(message("fine"))) << c.name;
        EXPECT_EQ(host.calls.back(), "say #c ok fine") << c.name;
        EXPECT_LE((*script)->memory_used(), fast_limits().memory_bytes);
    }
}

TEST(Sandbox, AWallClockDeadlineEndsASlowHandler) {
    Recorder host;
    auto limits = fast_limits();
    // All bits set is the largest unsigned long long, which leaves the clock as the only limit
    // this loop can reach.
    limits.instructions = ~0ull;
    limits.deadline = 50ms;
    auto script = lua::Sandbox::load("bot.on('message', function() while true do end end)", host, limits);
    ASSERT_TRUE(script);
    EXPECT_FALSE((*script)->dispatch(message("x")));
    EXPECT_EQ(host.calls, std::vector<std::string>{"log error script error in message handler: time limit exceeded"});
}

TEST(Sandbox, ScriptsThatFailToLoadSayWhy) {
    struct Case {
        const char* name;
        std::string source;
        const char* error;
    };
    // In the binary case the hex escape stops at L, which is no hex digit, so the source is the
    // escape byte followed by "Lua". An unknown event name fails when it is registered, not when
    // an event arrives.
    const Case cases[] = {
        {"syntax", "bot.on('message', function(", "script failed to load: script:1: <name> or '...' expected near <eof>"},
        {"runtime error", "local x = nil; x.y = 1", "script failed to load: script:1: attempt to index a nil value (local 'x')"},
        {"endless top level", "while true do end", "script failed to load: instruction budget exceeded"},
        {"binary chunk", "\x1bLua", "script failed to load: attempt to load a binary chunk (mode is 't')"},
        {"unknown event", "bot.on('explode', print)",
         "script failed to load: script:1: bad argument #1 to 'on' (invalid option 'explode')"},
    };
    for (const auto& c : cases) {
        Recorder host;
        auto script = lua::Sandbox::load(c.source, host, fast_limits());
        ASSERT_FALSE(script) << c.name;
        EXPECT_EQ(script.error(), c.error) << c.name;
    }
    Recorder host;
    auto tiny = fast_limits();
    // 4 KiB runs out before load can hand back a sandbox, and that too is returned as an error.
    tiny.memory_bytes = 4096;
    auto script = lua::Sandbox::load("", host, tiny);
    ASSERT_FALSE(script);
    EXPECT_TRUE(script.error().starts_with("script failed to load: memory limit exceeded")) << script.error();
}

TEST(Sandbox, EventTextsAreCut) {
    Recorder host;
    auto limits = fast_limits();
    // The cut applies to tag values as well as to the text: 10000 bytes of each reach Lua as 16, #
    // counting bytes.
    limits.max_text_bytes = 16;
    auto script = lua::Sandbox::load("bot.on('message', function(e) bot.log('info', #e.text .. ' ' .. #e.tags.big) end)",
                                     host, limits);
    ASSERT_TRUE(script);
    auto e = message(std::string(10000, 'x'));
    e.tags.emplace_back("big", std::string(10000, 'y'));
    EXPECT_TRUE((*script)->dispatch(e));
    EXPECT_EQ(host.calls, std::vector<std::string>{"log info 16 16"});
}

TEST(Sandbox, TimersRunWhenDueWithinTheirBounds) {
    Recorder host;
    // every(1) and after(2) take two places and the loop from 3 to 16 takes fourteen, which makes
    // sixteen, so the last bot.after is refused. The refused 0.5 second timer took no place, or
    // the loop itself would have failed the load.
    auto script = lua::Sandbox::load(R"(
        local n = 0
        bot.every(1, function() n = n + 1; bot.log("info", "every " .. n) end)
        bot.after(2, function() bot.log("info", "after") end)
        bot.log("info", "short " .. select(2, pcall(bot.every, 0.5, print)))
        for i = 3, 16 do bot.every(100, print) end
        bot.log("info", "many " .. select(2, pcall(bot.after, 100, print)))
    )", host, fast_limits());
    ASSERT_TRUE(script) << script.error();
    auto& s = **script;
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0], "log info short bot.every: seconds must be from 1.0 to 1e7");
    EXPECT_EQ(host.calls[1], "log info many bot.after: at most 16 timers at once");
    host.calls.clear();

    auto next = s.next_timer();
    ASSERT_TRUE(next);
    auto now = lua::Sandbox::clock::now();
    EXPECT_LE(*next, now + 1s);
    s.run_timers(now);  // nothing due yet
    EXPECT_TRUE(host.calls.empty());
    // Time is passed in, so nothing sleeps. The steps are at least a second apart: the one second
    // timer runs once in each, and the two second one comes due in the second step only.
    s.run_timers(now + 1100ms);
    s.run_timers(now + 2100ms);
    s.run_timers(now + 3200ms);
    std::vector<std::string> want = {"log info every 1", "log info every 2", "log info after", "log info every 3"};
    EXPECT_EQ(host.calls, want);
    // The one-shot timer freed its place.
    EXPECT_TRUE(s.dispatch({.type = "connect"}));
}

TEST(Sandbox, ATimerThatFailsIsReported) {
    Recorder host;
    auto script = lua::Sandbox::load("bot.every(1, function() while true do end end)", host, fast_limits());
    ASSERT_TRUE(script);
    (*script)->run_timers(lua::Sandbox::clock::now() + 2s);
    // A single line shows that being two seconds late ran the one second timer once, not once for
    // each second missed.
    EXPECT_EQ(host.calls, std::vector<std::string>{"log error script error in timer: instruction budget exceeded"});
    EXPECT_TRUE((*script)->next_timer());  // a repeating timer stays
}

}  // namespace
