#pragma once
// All SQL of the bot service: its schema and the queries on it. Every statement is
// parameterised; nothing here logs.
//
// The tables `bots` and `bot_logs` are shared with the platform's other programs, which write
// `bots` rows. This service writes only `status`, `status_message` and `updated_at` of `bots`,
// and `bot_logs`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pg/pool.hpp"

namespace bot {

// The stored record of one bot, in the column order of `bots`.
struct Bot {
    std::string id;
    std::string user_id;
    std::string name;
    std::string nick;
    std::string network_addr;
    std::optional<std::string> sasl_username;
    std::optional<std::string> sasl_password;
    std::vector<std::string> channels;
    bool enabled = false;
    std::string status;
    std::optional<std::string> status_message;
    pg::Timestamp created_at{};
    pg::Timestamp updated_at{};
};

// One stored log entry.
struct BotLog {
    std::int64_t id = 0;
    std::string bot_id;
    std::string level;
    std::string message;
    pg::Timestamp created_at{};
};

// The bot with that id when its owner is `user_id`; absent for a missing bot and for another
// user's bot alike. One query, at most one row.
pg::Task<std::optional<Bot>> get_bot_owned(std::shared_ptr<pg::Pool> pool, std::string id, std::string user_id);

// The bot's newest `limit` entries, oldest first (so a page reads down in time and live lines
// continue below it). A `limit` below 1 gives an empty list without asking the server.
pg::Task<std::vector<BotLog>> list_logs(std::shared_ptr<pg::Pool> pool, std::string bot_id, std::int64_t limit);

// An entry of list_logs read in place: its texts point into the query's result.
struct LogLine {
    std::string_view level;
    std::string_view message;
    pg::Timestamp created_at{};
};
// The lines of list_logs, in its order, with the result they point into (the page writes them
// out at once, so nothing is copied out first). Move it whole: the views stay valid.
struct LogLines {
    pg::Result rows;
    std::vector<LogLine> lines;
};
pg::Task<LogLines> list_log_lines(std::shared_ptr<pg::Pool> pool, std::string bot_id, std::int64_t limit);

// get_bot_owned and list_log_lines in one round trip: both statements go to the server together
// (a pipeline) and run on one session. The answer is present only for a bot with that id whose
// owner is `user_id`, with its lines as list_log_lines gives them. For a bot that is missing or
// another user's the answer is absent, as get_bot_owned's, and the list's result is dropped
// unread, whatever it was. Errors: the lookup's, or, for the user's own bot, the list's.
struct OwnedBotLogs {
    Bot bot;
    LogLines logs;
};
pg::Task<std::optional<OwnedBotLogs>> get_bot_log_lines_owned(std::shared_ptr<pg::Pool> pool, std::string id,
                                                              std::string user_id, std::int64_t limit);

// Stores one entry (created_at is the server's clock) and returns it as stored. Fails with
// foreign_key_violation when no such bot exists.
pg::Task<BotLog> insert_log(std::shared_ptr<pg::Pool> pool, std::string bot_id, std::string level,
                            std::string message);

// What a running bot is made of: its connection settings, channels and script. Read for bots
// that are enabled only.
struct BotRun {
    std::string id;
    std::string nick;
    std::string network_addr;
    std::optional<std::string> sasl_username;
    std::optional<std::string> sasl_password;
    std::vector<std::string> channels;
    std::optional<std::string> script;  // `bot_scripts.source`; none when the bot has no script
};

// The bot when it exists and is enabled; absent otherwise.
pg::Task<std::optional<BotRun>> get_enabled_bot(std::shared_ptr<pg::Pool> pool, std::string id);

// Every enabled bot, by id.
pg::Task<std::vector<BotRun>> list_enabled_bots(std::shared_ptr<pg::Pool> pool);

// Writes the three columns of `bots` that this service owns. Zero rows for a deleted bot.
pg::Task<std::int64_t> set_bot_status(std::shared_ptr<pg::Pool> pool, std::string id, std::string status,
                                      std::optional<std::string> status_message);

struct NewLog {
    std::string bot_id;
    std::string level;
    std::string message;
};

// Stores the lines in one statement and returns them as stored, in the order given (ids
// ascending, one created_at for all). Lines of bots that no longer exist are left out of the
// answer instead of failing the rest.
pg::Task<std::vector<BotLog>> insert_logs(std::shared_ptr<pg::Pool> pool, std::vector<NewLog> lines);

// Deletes all but the bot's newest `keep` lines (the order of list_logs). The number deleted.
pg::Task<std::int64_t> prune_logs(std::shared_ptr<pg::Pool> pool, std::string bot_id, std::int64_t keep);

}  // namespace bot
