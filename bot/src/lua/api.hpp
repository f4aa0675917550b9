#pragma once
// The bots' Lua interface and the live log line: the one place to read what a bot's script can
// do and what becomes of what it logs.
//
// A script is Lua 5.4 in a sandbox (its rules and limits: bot/lua/sandbox.hpp, whose names are
// re-exported here). It registers handlers and calls its bot:
//   bot.on("connect"|"message"|"join"|"part"|"notice", fn)   fn(e), e = {nick, target, channel,
//                                                               text, tags, time}
//   bot.say(target, text)   bot.notice(target, text)   bot.join(channel)   bot.part(channel)
//   bot.log(level, text)    level "debug", "info", "warn" or "error"; print(...) logs "info"
//   bot.every(seconds, fn)  bot.after(seconds, fn)      bot.nick, the current nick
// Outgoing texts lose CR, LF and NUL and are rate-limited, so no script can send a second
// command. An error or an overrun budget in a handler is logged as an "error" line and the script
// goes on with the next event; a script that fails to load puts the bot in status "error".
//
// Every line of a bot's log, the runtime's own ("connecting", "joined #x", "disconnected: ...")
// and the script's, becomes a stored `BotLog` row and then a `LogEntry` on the bot's live channel
// (BotManager::post_log / publish).

#include "bot/lua/sandbox.hpp"

#include <expected>
#include <string>
#include <string_view>

#include "pg/value.hpp"

namespace bot {

using ScriptSandbox = lua::Sandbox;
using ScriptLimits = lua::Limits;
using ScriptHost = lua::Host;
using ScriptEvent = lua::Event;

// One live log line of a running bot, as broadcast to subscribers. `timestamp` is already text
// (RFC 3339, UTC, milliseconds: "2026-12-20T01:02:03.456Z"), formatted where the entry is made.
struct LogEntry {
    std::string bot_id;
    std::string level;
    std::string message;
    std::string timestamp;
};

// The text with NUL and every byte sequence that is not well-formed UTF-8 replaced by U+FFFD,
// so that it can be stored and sent as JSON.
std::string storable_text(std::string_view text);

// "2026-12-20T01:02:03.456Z": the instant truncated to milliseconds.
std::string format_rfc3339_millis(pg::Timestamp t);

// The JSON text of an entry, {"bot_id","level","message","timestamp"}. Fails (with the JSON
// library's reason) when a field is not valid UTF-8, which JSON cannot carry.
std::expected<std::string, std::string> to_json(const LogEntry& entry);

}  // namespace bot
