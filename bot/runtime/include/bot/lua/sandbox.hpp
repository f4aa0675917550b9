#pragma once
// One bot's Lua 5.4 script, sandboxed.
//
//   auto script = bot::lua::Sandbox::load(source, host, limits);   // runs the top-level chunk
//   if (!script) ... script.error()                                  // the bot goes to "error"
//   (*script)->dispatch({.type = "message", .nick = "ann", .target = "#c", .text = "!ping"});
//   if (auto t = (*script)->next_timer()) ... (*script)->run_timers(now);
//
// The script sees: the base library without dofile, loadfile, collectgarbage and require
// (`print` writes an "info" log line; `pcall`/`xpcall` cannot catch the end of a budget);
// string (without string.dump), table, math, utf8, and os with only time, date and clock.
// `load(text, name, mode, env)` takes only text chunks and requires an environment table. No
// io, package, debug or coroutine. And the table `bot`:
//   bot.on(event, fn)            event "connect", "message", "join", "part" or "notice";
//                                fn(e) gets {nick, target, channel, text, tags, time}
//   bot.say(target, text)        bot.notice(target, text)      bot.join(ch)     bot.part(ch)
//   bot.log(level, text)         level "debug", "info", "warn" or "error"
//   bot.every(seconds, fn)       bot.after(seconds, fn)        at least `min_timer_interval`,
//                                at most `max_timers` at once
//   bot.nick                     the current nick
//
// Limits, per state: an allocator that refuses past `memory_bytes`; per event (each dispatch,
// each timer run, and the load): `instructions` VM instructions and a `deadline` of wall-clock
// time, checked every 1000 instructions. A count hook cannot fire inside a C function, so what
// reaches them from outside is bounded: event texts and tag values are cut to `max_text_bytes`,
// log texts to `max_log_bytes`.
//
// An error, a budget overrun or a memory refusal in a handler or timer ends that call only: it
// is reported as host.log("error", "script error in message handler: <reason>") and the
// script runs on for the next event. All Lua API use happens in protected calls, so no script
// can take the process down. Not thread-safe: one thread (or strand) at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct lua_State;

namespace bot::lua {

struct Limits {
    std::size_t memory_bytes = 4 << 20;
    std::uint64_t instructions = 10'000'000;
    std::chrono::milliseconds deadline{250};
    std::size_t max_text_bytes = 512;
    std::size_t max_log_bytes = 2048;
    std::size_t max_timers = 16;
    std::size_t max_handlers = 32;  // per event name
    std::chrono::milliseconds min_timer_interval{1000};
};

// What the script asks of its bot. An error answer becomes a Lua error in the calling script
// ("bot.say: invalid target"). Called on the sandbox's thread; must not throw.
class Host {
public:
    virtual ~Host() = default;
    virtual std::expected<void, std::string> say(std::string_view target, std::string_view text) = 0;
    virtual std::expected<void, std::string> notice(std::string_view target, std::string_view text) = 0;
    virtual std::expected<void, std::string> join(std::string_view channel) = 0;
    virtual std::expected<void, std::string> part(std::string_view channel) = 0;
    virtual void log(std::string_view level, std::string_view text) = 0;
};

struct Event {
    std::string type = {};  // "connect", "message", "join", "part", "notice"
    std::string nick = {};
    std::string target = {};
    std::string channel = {};  // the channel when the event happened in one; else empty (nil in Lua)
    std::string text = {};
    std::vector<std::pair<std::string, std::string>> tags = {};
    std::string time = {};  // RFC 3339
};

class Sandbox {
public:
    using clock = std::chrono::steady_clock;

    // Builds the state and runs the script's top level. Errors: "script failed to load: ...".
    static std::expected<std::unique_ptr<Sandbox>, std::string> load(std::string_view source, Host& host,
                                                                     Limits limits = {});
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox();

    // Runs the handlers of `event.type` in the order they were registered. Answers whether all
    // of them finished without error.
    bool dispatch(const Event& event);
    bool has_handlers(std::string_view type) const;

    // What `bot.nick` shows from the next event on.
    void set_nick(std::string nick);

    // When the earliest timer is due, if any.
    std::optional<clock::time_point> next_timer() const;
    // Runs every timer due at `now` once; repeating ones are scheduled again.
    void run_timers(clock::time_point now);

    std::size_t memory_used() const;

    struct Impl;

private:
    explicit Sandbox(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace bot::lua
