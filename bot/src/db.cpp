/*
 * Reads and writes bots, their scripts and their log lines in PostgreSQL through a shared pool. A
 * public function builds its SQL, awaits the pool and, where rows come back, turns them into
 * structs by column position; the first error ends it and is returned as it is. Arguments, the
 * pool's shared_ptr included, are taken by value, so the coroutine owns them while it is
 * suspended.
 */
#include "db.hpp"

#include <algorithm>
#include <tuple>

namespace bot {

namespace {

// The order here, the types in decode_bot and the fields of Bot must change together. Most of
// these columns are text, so two swapped names would still compile and decode, only into the wrong
// fields.
constexpr const char* bot_columns =
    "id, user_id, name, nick, network_addr, sasl_username, sasl_password, channels, enabled, status, "
    "status_message, created_at, updated_at";

constexpr const char* log_columns = "id, bot_id, level, message, created_at";

std::expected<Bot, pg::Error> decode_bot(const pg::Row& row) {
    auto fields = row.as<std::string, std::string, std::string, std::string, std::string, std::optional<std::string>,
                         std::optional<std::string>, std::vector<std::string>, bool, std::string,
                         std::optional<std::string>, pg::Timestamp, pg::Timestamp>();
    if (!fields) return std::unexpected(fields.error());
    auto& [id, user_id, name, nick, network_addr, sasl_username, sasl_password, channels, enabled, status,
           status_message, created_at, updated_at] = *fields;
    return Bot{std::move(id),           std::move(user_id),       std::move(name),     std::move(nick),
               std::move(network_addr), std::move(sasl_username), std::move(sasl_password),
               std::move(channels),     enabled,                  std::move(status),   std::move(status_message),
               created_at,              updated_at};
}

std::expected<BotLog, pg::Error> decode_log(const pg::Row& row) {
    auto fields = row.as<std::int64_t, std::string, std::string, std::string, pg::Timestamp>();
    if (!fields) return std::unexpected(fields.error());
    auto& [id, bot_id, level, message, created_at] = *fields;
    return BotLog{id, std::move(bot_id), std::move(level), std::move(message), created_at};
}

// Takes just level, message and time, at positions 2, 3 and 4 of log_columns counted from zero. A
// NULL in either text becomes a decode error, where dereferencing the empty value would be
// undefined.
std::expected<LogLine, pg::Error> decode_line(const pg::Row& row) {
    const pg::Raw level = row.raw(2), message = row.raw(3);
    if (!level || !message) return std::unexpected(pg::make_error(pg::ErrorKind::decode, "a log line without text"));
    auto created_at = row.get<pg::Timestamp>(4);
    if (!created_at) return std::unexpected(created_at.error());
    return LogLine{*level, *message, *created_at};
}

// The newest `limit` entries, oldest first. The inner query walks the (bot_id, created_at desc,
// id desc) index for the newest rows; the outer one turns them round. Its result comes in binary
// form: the server need not write 200 timestamps out as text per page, nor this side read them.
pg::Statement newest_logs(std::string bot_id, std::int64_t limit) {
    // With limit 2 and ids 5, 6, 7 in order of time, the inner query picks 7 and 6 and the outer
    // returns 6 and 7. In both, id settles the order of rows with equal times.
    auto statement =
        pg::statement(std::string("select ") + log_columns + " from (select " + log_columns +
                          " from bot_logs where bot_id = $1 order by created_at desc, id desc limit $2) "
                          "newest order by created_at, id",
                      std::move(bot_id), limit);
    statement.results = pg::Format::binary;
    return statement;
}

// Hands statement.results on, without which the binary form chosen in newest_logs would be lost.
// The pool is a reference, so the awaiting caller must hold its shared_ptr until this finishes.
pg::Task<pg::Result> query(const std::shared_ptr<pg::Pool>& pool, pg::Statement statement) {
    co_return co_await pool->query_params(std::move(statement.sql), std::move(statement.params),
                                          statement.results);
}

// The owner is part of the condition, so another user's bot and a missing one look the same to the
// caller: no row.
pg::Statement bot_owned(std::string id, std::string user_id) {
    return pg::statement(std::string("select ") + bot_columns + " from bots where id = $1 and user_id = $2",
                         std::move(id), std::move(user_id));
}

// No row is a success holding an empty optional; only a row that cannot be decoded is an error.
std::expected<std::optional<Bot>, pg::Error> decode_owned(const pg::Result& rows) {
    if (rows.empty()) return std::optional<Bot>{};
    auto found = decode_bot(*rows.begin());
    if (!found) return std::unexpected(found.error());
    return std::optional<Bot>(std::move(*found));
}

std::expected<LogLines, pg::Error> decode_lines(pg::Result rows) {
    LogLines out;
    out.lines.reserve(static_cast<std::size_t>(rows.size()));
    for (const pg::Row& row : rows) {
        auto line = decode_line(row);
        if (!line) return std::unexpected(line.error());
        out.lines.push_back(*line);
    }
    // Moved in after the loop, which still reads the rows; the lines were built from their raw
    // values, so the result goes along with them.
    out.rows = std::move(rows);
    return out;
}

}  // namespace

pg::Task<std::optional<Bot>> get_bot_owned(std::shared_ptr<pg::Pool> pool, std::string id, std::string user_id) {
    auto rows = co_await query(pool, bot_owned(std::move(id), std::move(user_id)));
    if (!rows) co_return std::unexpected(rows.error());
    co_return decode_owned(*rows);
}

pg::Task<std::vector<BotLog>> list_logs(std::shared_ptr<pg::Pool> pool, std::string bot_id, std::int64_t limit) {
    std::vector<BotLog> out;
    // Answered without a query; PostgreSQL would reject a negative limit.
    if (limit < 1) co_return out;
    auto rows = co_await query(pool, newest_logs(std::move(bot_id), limit));
    if (!rows) co_return std::unexpected(rows.error());
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto entry = decode_log(row);
        if (!entry) co_return std::unexpected(entry.error());
        out.push_back(std::move(*entry));
    }
    co_return out;
}

pg::Task<LogLines> list_log_lines(std::shared_ptr<pg::Pool> pool, std::string bot_id, std::int64_t limit) {
    if (limit < 1) co_return LogLines{};
    auto rows = co_await query(pool, newest_logs(std::move(bot_id), limit));
    if (!rows) co_return std::unexpected(rows.error());
    co_return decode_lines(std::move(*rows));
}

// Sends the lookup and the list in one pipeline, so the lines are asked for before ownership is
// known. That is why the lookup's outcome is examined first and the list's only once a bot was
// found.
pg::Task<std::optional<OwnedBotLogs>> get_bot_log_lines_owned(std::shared_ptr<pg::Pool> pool, std::string id,
                                                              std::string user_id, std::int64_t limit) {
    std::vector<pg::Statement> statements;
    // The lookup is planned once per session; the list stays as list_logs sends it.
    statements.push_back(bot_owned(id, std::move(user_id)));
    statements.back().prepared = true;
    // id was copied into the lookup above, so this last use can move it.
    if (limit >= 1) statements.push_back(newest_logs(std::move(id), limit));
    auto outcomes = co_await pool->pipeline(std::move(statements));
    if (!outcomes) co_return std::unexpected(outcomes.error());
    if (!(*outcomes)[0]) co_return std::unexpected((*outcomes)[0].error());
    auto bot = decode_owned(*(*outcomes)[0]);
    if (!bot) co_return std::unexpected(bot.error());
    // Not the user's: the lines (or the list's failure) go unread.
    if (!*bot) co_return std::optional<OwnedBotLogs>{};
    OwnedBotLogs out{std::move(**bot), {}};
    // With a limit below 1 no list was sent, and the bot is returned with empty logs.
    if (outcomes->size() > 1) {
        if (!(*outcomes)[1]) co_return std::unexpected((*outcomes)[1].error());
        auto lines = decode_lines(std::move(*(*outcomes)[1]));
        if (!lines) co_return std::unexpected(lines.error());
        out.logs = std::move(*lines);
    }
    co_return std::optional<OwnedBotLogs>(std::move(out));
}

pg::Task<BotLog> insert_log(std::shared_ptr<pg::Pool> pool, std::string bot_id, std::string level,
                            std::string message) {
    // The returning clause brings back the id and created_at that the caller did not supply, so
    // the result is the row as stored.
    std::string sql =
        std::string("insert into bot_logs (bot_id, level, message) values ($1, $2, $3) returning ") + log_columns;
    auto rows = co_await pool->query(std::move(sql), std::move(bot_id), std::move(level), std::move(message));
    if (!rows) co_return std::unexpected(rows.error());
    if (rows->size() != 1) co_return std::unexpected(pg::make_error(pg::ErrorKind::decode, "insert returned no row"));
    auto entry = decode_log(*rows->begin());
    if (!entry) co_return std::unexpected(entry.error());
    co_return std::move(*entry);
}

namespace {

// The prefixes tie this list to queries that name bots b and bot_scripts s; its order must match
// decode_run.
constexpr const char* run_columns =
    "b.id, b.nick, b.network_addr, b.sasl_username, b.sasl_password, b.channels, s.source";

std::expected<BotRun, pg::Error> decode_run(const pg::Row& row) {
    auto fields = row.as<std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                         std::vector<std::string>, std::optional<std::string>>();
    if (!fields) return std::unexpected(fields.error());
    auto& [id, nick, network_addr, sasl_username, sasl_password, channels, script] = *fields;
    return BotRun{std::move(id),       std::move(nick),     std::move(network_addr), std::move(sasl_username),
                  std::move(sasl_password), std::move(channels), std::move(script)};
}

}  // namespace

pg::Task<std::optional<BotRun>> get_enabled_bot(std::shared_ptr<pg::Pool> pool, std::string id) {
    // The left join keeps a bot without a script, whose source then comes as NULL and leaves
    // script empty. A disabled bot is answered like a missing one.
    std::string sql = std::string("select ") + run_columns +
                      " from bots b left join bot_scripts s on s.bot_id = b.id where b.id = $1 and b.enabled";
    auto rows = co_await pool->query(std::move(sql), std::move(id));
    if (!rows) co_return std::unexpected(rows.error());
    if (rows->empty()) co_return std::optional<BotRun>{};
    auto found = decode_run(*rows->begin());
    if (!found) co_return std::unexpected(found.error());
    co_return std::optional<BotRun>(std::move(*found));
}

pg::Task<std::vector<BotRun>> list_enabled_bots(std::shared_ptr<pg::Pool> pool) {
    std::string sql = std::string("select ") + run_columns +
                      " from bots b left join bot_scripts s on s.bot_id = b.id where b.enabled order by b.id";
    auto rows = co_await pool->query(std::move(sql));
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<BotRun> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto run = decode_run(row);
        // One row that cannot be decoded fails the whole list.
        if (!run) co_return std::unexpected(run.error());
        out.push_back(std::move(*run));
    }
    co_return out;
}

// The message is written even when absent, so an earlier one does not outlive the status it
// belonged to.
pg::Task<std::int64_t> set_bot_status(std::shared_ptr<pg::Pool> pool, std::string id, std::string status,
                                      std::optional<std::string> status_message) {
    co_return co_await pool->execute(
        "update bots set status = $2, status_message = $3, updated_at = now() where id = $1", std::move(id),
        std::move(status), std::move(status_message));
}

// Stores a batch in one statement: three arrays of equal length, which unnest pairs up again by
// position. The result can be shorter than the input, so callers cannot match entries to lines by
// index: of three lines for bot a, a deleted bot and bot b, two come back.
pg::Task<std::vector<BotLog>> insert_logs(std::shared_ptr<pg::Pool> pool, std::vector<NewLog> lines) {
    std::vector<BotLog> out;
    if (lines.empty()) co_return out;
    std::vector<std::string> bot_ids, levels, messages;
    bot_ids.reserve(lines.size());
    levels.reserve(lines.size());
    messages.reserve(lines.size());
    for (auto& line : lines) {
        bot_ids.push_back(std::move(line.bot_id));
        levels.push_back(std::move(line.level));
        messages.push_back(std::move(line.message));
    }
    // The join drops lines of bots deleted meanwhile (one of them would otherwise fail the whole
    // batch on the foreign key); identity values follow the ordinality order.
    std::string sql = std::string("insert into bot_logs (bot_id, level, message) "
                                  "select l.bot_id, l.level, l.message "
                                  "from unnest($1::text[], $2::text[], $3::text[]) with ordinality "
                                  "as l(bot_id, level, message, n) "
                                  "join bots b on b.id = l.bot_id order by l.n returning ") +
                      log_columns;
    auto rows = co_await pool->query(std::move(sql), bot_ids, levels, messages);
    if (!rows) co_return std::unexpected(rows.error());
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto entry = decode_log(row);
        if (!entry) co_return std::unexpected(entry.error());
        out.push_back(std::move(*entry));
    }
    // SQL promises no order for returned rows; sorting by id restores the order of the input, as
    // the ids were given out in it.
    std::sort(out.begin(), out.end(), [](const BotLog& a, const BotLog& b) { return a.id < b.id; });
    co_return out;
}

// With keep = 3 the offset is 2, so the boundary is the third newest line and older ones go. With
// fewer lines than keep the subquery yields nothing, the comparison is NULL and no line is
// deleted. A keep of 0 or less is raised to offset 0, which still keeps the newest line.
pg::Task<std::int64_t> prune_logs(std::shared_ptr<pg::Pool> pool, std::string bot_id, std::int64_t keep) {
    // The boundary is the oldest line still kept; everything older in list_logs' order goes.
    co_return co_await pool->execute(
        "delete from bot_logs where bot_id = $1 and (created_at, id) < ("
        "select created_at, id from bot_logs where bot_id = $1 order by created_at desc, id desc "
        "offset greatest($2::bigint - 1, 0) limit 1)",
        std::move(bot_id), keep);
}

}  // namespace bot
