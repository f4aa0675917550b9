/*
 * Connects an IRC client to a Lua script, each on its own strand, so neither needs locks around
 * its own state. Client callbacks turn messages into events and post them to the script strand,
 * where the sandbox handles them; what the script says goes back through ScriptSide to the
 * client's send_line. run() sets the order: load the script, connect, and after the client ends
 * close the script before reporting the final status. Log and status callbacks are reached from
 * both strands and go through one mutex.
 */
#include "bot/runner.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <ctime>

namespace bot {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

namespace {

std::string now_rfc3339() {
    auto now = std::chrono::system_clock::now();
    // The remainder keeps just the part below a second: 5042 ms since the epoch gives 42, printed
    // as ":05.042Z".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

}  // namespace

// The script's half of the bot: lives on the script strand only.
struct Runner::ScriptSide : lua::Host {
    // An expiry of time_point::max() stands for no script timer, so the first real one compares as
    // earlier.
    ScriptSide(asio::any_io_executor scripts, Runner& r)
        : strand(asio::make_strand(scripts)), timer(strand, clock::time_point::max()), runner(r) {}

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    Runner& runner;  // outlives this side's work: run() waits for it
    std::unique_ptr<lua::Sandbox> sandbox;
    bool closed = false;

    // Common path of say and notice. An error returned here travels through the sandbox's forward
    // and becomes a Lua error in the script.
    std::expected<void, std::string> text(std::string_view command, std::string_view target, std::string_view body) {
        auto line = irc::text_line(command, target, body);
        if (!line) return std::unexpected(line.error());
        runner.client_->send_line(std::move(*line));
        return {};
    }
    std::expected<void, std::string> say(std::string_view target, std::string_view body) override {
        return text("PRIVMSG", target, body);
    }
    std::expected<void, std::string> notice(std::string_view target, std::string_view body) override {
        return text("NOTICE", target, body);
    }
    std::expected<void, std::string> join(std::string_view channel) override {
        // The name is put into the line as it is, so this check has to come before the line is
        // built.
        if (!irc::is_channel_name(channel)) return std::unexpected("invalid channel name");
        runner.client_->send_line("JOIN " + std::string(channel));
        return {};
    }
    std::expected<void, std::string> part(std::string_view channel) override {
        if (!irc::is_channel_name(channel)) return std::unexpected("invalid channel name");
        runner.client_->send_line("PART " + std::string(channel));
        return {};
    }
    void log(std::string_view level, std::string_view message) override { runner.log(level, message); }

    // Wakes the timer loop when the script's earliest timer moved before the armed one.
    void rearm() {
        // A script's handler may call bot.after, so post_event calls this after each dispatch.
        // With the timer armed for 60 s and a new one due at 15 s, expires_at cancels the wait and
        // timer_loop arms itself again.
        if (!sandbox || closed) return;
        auto next = sandbox->next_timer();
        if (next && *next < timer.expiry()) timer.expires_at(*next);
    }

    // Coroutines take their state as parameters: lambdas with captures do not outlive their
    // first suspension reliably with this compiler.
    static asio::awaitable<std::string> open(std::shared_ptr<ScriptSide> self, std::string source, lua::Limits limits) {
        // An empty string means success, any other text is the error. The sandbox keeps a
        // reference to *self as its host, and self owns the sandbox, so the host lives long
        // enough.
        auto script = lua::Sandbox::load(source, *self, limits);
        if (!script) co_return script.error();
        self->sandbox = std::move(*script);
        // Started after the sandbox is in place, so timers set by the script's top-level code are
        // found in the first round.
        asio::co_spawn(self->strand, timer_loop(self), asio::detached);
        co_return std::string{};
    }

    static asio::awaitable<void> close(std::shared_ptr<ScriptSide> self) {
        // The flag is set before the cancel so that the woken timer_loop sees it and ends. Events
        // still queued find the sandbox gone and only lower the pending count.
        self->closed = true;
        self->timer.cancel();
        self->sandbox.reset();
        co_return;
    }

    static asio::awaitable<void> timer_loop(std::shared_ptr<ScriptSide> self) {
        auto& timer = self->timer;
        auto& sandbox = self->sandbox;
        auto& closed = self->closed;
        while (!closed) {
            auto next = sandbox ? sandbox->next_timer() : std::nullopt;
            timer.expires_at(next ? *next : clock::time_point::max());
            // as_tuple delivers a cancelled wait as an error code instead of an exception. The
            // code is ignored, because the checks below decide what to do.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (closed) break;
            // A wake-up can also come from rearm, before anything is due; then the loop just arms
            // the timer again.
            if (sandbox && sandbox->next_timer() && *sandbox->next_timer() <= clock::now())
                sandbox->run_timers(clock::now());
        }
    }
};

std::shared_ptr<Runner> Runner::create(asio::any_io_executor io, asio::any_io_executor scripts, BotSettings settings,
                                       irc::AllowList allow, RunnerCallbacks callbacks, RunnerOptions options) {
    // run() and post_event() call shared_from_this(), which needs a Runner owned by a shared_ptr.
    return std::shared_ptr<Runner>(new Runner(std::move(io), std::move(scripts), std::move(settings),
                                              std::move(allow), std::move(callbacks), std::move(options)));
}

Runner::Runner(asio::any_io_executor io, asio::any_io_executor scripts, BotSettings settings, irc::AllowList allow,
               RunnerCallbacks callbacks, RunnerOptions options)
    : io_(std::move(io)),
      settings_(std::move(settings)),
      allow_(std::move(allow)),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)) {
    // Created before client_, which is still empty at this point. That works because the script
    // first runs in run(), when both exist.
    script_ = std::make_shared<ScriptSide>(scripts, *this);

    irc::ClientSettings cs;
    cs.nick = settings_.nick;
    cs.network_addr = settings_.network_addr;
    cs.sasl_username = settings_.sasl_username;
    cs.sasl_password = settings_.sasl_password;
    cs.channels = settings_.channels;
    cs.allow = allow_;

    irc::ClientCallbacks cc;
    // The callbacks capture a plain this, as shared_from_this() cannot be used in a constructor.
    // run() holds a shared_ptr to the Runner while the client runs.
    cc.log = [this](std::string_view level, std::string_view message) { log(level, message); };
        // A lost connection counts as connecting again; error and stopped are reported by run().
        cc.disconnected = [this](std::string_view reason) { status("connecting", "disconnected: " + std::string(reason)); };
    cc.registered = [this](std::string_view nick) {
        status("running", "");
        if (!settings_.script) return;
        // Posted ahead of the connect event, and a strand keeps that order, so the connect handler
        // already sees the new bot.nick. The name is copied because the view may end with this
        // callback.
        asio::post(script_->strand, [side = script_, nick = std::string(nick)] {
            if (!side->sandbox || side->closed) return;
            side->sandbox->set_nick(nick);
        });
        post_event({.type = "connect", .nick = std::string(nick), .time = now_rfc3339()});
    };
    cc.nick_changed = [this](std::string_view nick) {
        if (!settings_.script) return;
        asio::post(script_->strand, [side = script_, nick = std::string(nick)] {
            if (side->sandbox && !side->closed) side->sandbox->set_nick(nick);
        });
    };
    cc.message = [this](const irc::Message& m) {
        if (!settings_.script) return;
        const auto& cmd = m.command;
        lua::Event e;
        if (cmd == "PRIVMSG" || cmd == "NOTICE") {
            e.type = cmd == "PRIVMSG" ? "message" : "notice";
            e.target = m.param(0);
            // For a private message the target is a nick, channel stays empty, and the script's
            // event has no channel field.
            if (irc::is_channel_name(e.target)) e.channel = e.target;
            e.text = m.param(1);
        } else if (cmd == "JOIN" || cmd == "PART") {
            e.type = cmd == "JOIN" ? "join" : "part";
            e.target = e.channel = m.param(0);
            if (cmd == "PART") e.text = m.param(1);
        } else {
            return;
        }
        e.nick = irc::parse_source(m.source).nick;
        for (const auto& t : m.tags) e.tags.emplace_back(t.key, t.value);
        auto time = m.tag("time");
        // A time tag from the server wins over the local clock, so replayed messages keep their
        // original time.
        e.time = time ? std::string(*time) : now_rfc3339();
        post_event(std::move(e));
    };
    client_ = std::make_shared<irc::Client>(asio::make_strand(io_), std::move(cs), options_.client, std::move(cc));
}

Runner::~Runner() = default;

void Runner::log(std::string_view level, std::string_view message) {
    // The callback runs with the lock held, so a slow one also holds up the other strand.
    std::lock_guard lock(callback_mutex_);
    if (callbacks_.log) callbacks_.log(level, message);
}

void Runner::status(std::string_view s, std::string_view message) {
    std::lock_guard lock(callback_mutex_);
    if (callbacks_.status) callbacks_.status(s, message);
}

void Runner::post_event(lua::Event event) {
    // Bounds the queue when the script is slower than the network. With a maximum of 100, an event
    // arriving while 100 wait is dropped, and exchange lets just the first drop log a warning.
    if (pending_.load() >= options_.max_pending_events) {
        if (!behind_noted_.exchange(true)) log("warn", "script is falling behind, events dropped");
        return;
    }
    ++pending_;
    // The captured shared_ptr keeps the Runner alive until the event has been handled.
    asio::post(script_->strand, [self = shared_from_this(), event = std::move(event)] {
        auto& side = *self->script_;
        if (side.sandbox && !side.closed && side.sandbox->has_handlers(event.type)) {
            side.sandbox->dispatch(event);
            side.rearm();
        }
        // The warning is enabled again only below half the maximum, at 49 for a maximum of 100, so
        // a queue hovering at the limit does not fill the log.
        if (--self->pending_ < self->options_.max_pending_events / 2) self->behind_noted_ = false;
    });
}

void Runner::stop() {
    stopping_ = true;
    client_->stop();
}

asio::awaitable<void> Runner::run() {
    auto self = shared_from_this();
    auto side = script_;
    try {
        if (settings_.script) {
            // The script loads on its own strand while this coroutine waits. If it fails, no
            // connection is attempted.
            auto loaded = co_await asio::co_spawn(side->strand, ScriptSide::open(side, *settings_.script, options_.limits),
                                                  asio::use_awaitable);
            if (!loaded.empty()) {
                log("error", loaded);
                status("error", loaded);
                co_return;
            }
        }
        status("connecting", "");
        auto result = co_await asio::co_spawn(client_->strand(), client_->run(), asio::use_awaitable);

        // The script ends before the final status, so no line of it comes after.
        co_await asio::co_spawn(side->strand, ScriptSide::close(side), asio::use_awaitable);
        // The close above also runs when there is no script; it then resets an empty pointer and
        // cancels a timer nobody waits on.
        if (!result)
            status("error", result.error().text());
        else
            status("stopped", "");
    } catch (const std::exception& e) {
        log("error", std::string("bot runtime failed: ") + e.what());
        status("error", std::string("bot runtime failed: ") + e.what());
    }
}

}  // namespace bot
