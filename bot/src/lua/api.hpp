#pragma once
// The interface between a bot's script and the service. For now it holds the live log line that
// the bot runtime broadcasts to the log page's subscribers; the Lua bindings join it later.

#include <expected>
#include <string>

#include "pg/value.hpp"

namespace bot {

// One live log line of a running bot, as broadcast to subscribers. `timestamp` is already text
// (RFC 3339, UTC, milliseconds: "2026-12-20T01:02:03.456Z"), formatted where the entry is made.
struct LogEntry {
    std::string bot_id;
    std::string level;
    std::string message;
    std::string timestamp;
};

// "2026-12-20T01:02:03.456Z": the instant truncated to milliseconds.
std::string format_rfc3339_millis(pg::Timestamp t);

// The JSON text of an entry, {"bot_id","level","message","timestamp"}. Fails (with the JSON
// library's reason) when a field is not valid UTF-8, which JSON cannot carry.
std::expected<std::string, std::string> to_json(const LogEntry& entry);

}  // namespace bot
