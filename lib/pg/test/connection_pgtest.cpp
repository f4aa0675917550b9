/*
 * Checks a PostgreSQL client connection against a live server: decoding, parameters, pipelines,
 * batches, transactions, notifications and failures. Bodies are coroutines, and a helper opens a
 * connection, awaits the body and hands its result back to the plain test function. Errors travel
 * as std::expected values, so a body leaves early with co_return of an unexpected and the test
 * function does the ASSERT. Unless a test passes its own settings, each helper call gets new ones
 * for a fresh database, so tables made in one call are not seen by the next.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "pg/connection.hpp"
#include "pg/testing/server.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::any_io_executor;
using boost::asio::awaitable;
using pg::Connection;
using pg::ErrorKind;
using Conn = std::unique_ptr<Connection>;

// Turns a failed connect into an exception, so callers get a plain pointer and need no check.
// Tests that expect the connect itself to fail must call Connection::connect directly and read the
// error value.
awaitable<Conn> open(any_io_executor ex, const pg::Settings& settings) {
    auto c = co_await Connection::connect(ex, settings, 30s);
    if (!c) throw std::runtime_error(c.error().text());
    // The pointer is a unique_ptr inside the expected, so it has to be moved out; a copy would not
    // compile.
    co_return std::move(*c);
}

// Runs `body(connection)` against a fresh database.
template <typename Body>
auto with_connection(Body body, pg::Settings settings = pg::testing::fresh_settings()) {
    // The wrapper takes its return type from the body, so bodies returning awaitable or pg::Task
    // both fit. References are captured because run hands back the finished result before this
    // function returns. The connection is gone by then, so whatever a body returns must stand
    // without it.
    return pg::test::run([&](any_io_executor ex) -> decltype(body(std::declval<Connection&>())) {
        auto c = co_await open(ex, settings);
        co_return co_await body(*c);
    });
}

// Builds the expected instants from calendar parts read as UTC, with no time zone lookup, so
// expectations don't depend on the machine's zone. The last argument is in microseconds: 123456
// means .123456 s.
pg::Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    using namespace std::chrono;
    return pg::Timestamp(sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) +
                         seconds(s) + microseconds(us));
}

// One row carries a value of each kind, and both nulls are read through std::optional.
TEST(Connection, DecodesEveryTypeIncludingNulls) {
    auto rows = with_connection([](Connection& c) -> awaitable<std::expected<pg::Result, pg::Error>> {
        // The smallest bigint is written as a subtraction because the cast binds tighter than the
        // minus sign: 9223372036854775808 alone does not fit bigint and would fail before being
        // negated.
        co_return co_await c.query(
            "select 'héllo'::text, null::text, true, false, 9223372036854775807::bigint, "
            "(-9223372036854775807 - 1)::bigint, 42::int4, "
            "'2024-02-29 23:59:59.123456+05:30'::timestamptz, array['a', 'b']::text[], null::bigint");
    });
    ASSERT_TRUE(rows) << rows.error().text();
    auto row = rows->one();
    ASSERT_TRUE(row);
    // The type list must match the columns one for one and in order, ten here. Columns 1 and 9 are
    // null and need optional types.
    auto t = row->as<std::string, std::optional<std::string>, bool, bool, std::int64_t, std::int64_t,
                     std::int32_t, pg::Timestamp, std::vector<std::string>, std::optional<std::int64_t>>();
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(std::get<0>(*t), "héllo");
    EXPECT_EQ(std::get<1>(*t), std::nullopt);
    EXPECT_TRUE(std::get<2>(*t));
    EXPECT_FALSE(std::get<3>(*t));
    EXPECT_EQ(std::get<4>(*t), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(std::get<5>(*t), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::get<6>(*t), 42);
    // The literal is 23:59:59.123456 at +05:30. Taking off 5 h 30 min gives 18:29:59.123456 UTC,
    // still on 29 February.
    EXPECT_EQ(std::get<7>(*t), utc(2024, 2, 29, 18, 29, 59, 123456));
    EXPECT_EQ(std::get<8>(*t), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(std::get<9>(*t), std::nullopt);
    // Single columns can be read by zero-based index too, so 2 is the third column, the literal
    // true.
    EXPECT_EQ(row->get<bool>(2).value(), true);
}

TEST(Connection, TextArraysSurviveTheRoundTripWithOddElements) {
    // Each odd element would be misread if it went into an array literal unquoted: the empty
    // string vanishes, NULL turns into a null, commas and braces split or nest, and outer blanks
    // are trimmed. The encoder has to quote and escape them, and the decoder has to undo exactly
    // that.
    const std::vector<std::string> items = {
        "",     "plain", "with space", "comma,inside", "{braces}", "\"quoted\"", "back\\slash",
        "NULL", "null",  "it's",       "ünï\u00e7ødé", " padded ", "\t"};
    auto rows = with_connection([&](Connection& c) -> awaitable<std::expected<pg::Result, pg::Error>> {
        // The first column tests both directions; the rest are written by the server, so they test
        // the decoder alone. '[0:1]={p,q}' has a lower bound of 0, which makes the server print
        // the bounds before the braces, and the decoder has to step over them.
        co_return co_await c.query(
            "select $1::text[], array_length($1::text[], 1), "
            "array['x', null, 'NULL', 'a\"b', 'c\\d']::text[], '[0:1]={p,q}'::text[], '{}'::text[], "
            "array[null]::text[]",
            items);
    });
    ASSERT_TRUE(rows) << rows.error().text();
    auto row = rows->one().value();
    EXPECT_EQ(row.get<std::vector<std::string>>(0).value(), items);
    // The server counts the elements itself, which would expose an encoder and decoder that make
    // matching mistakes. array_length returns int4, read here into a 64-bit integer.
    EXPECT_EQ(row.get<std::int64_t>(1).value(), static_cast<std::int64_t>(items.size()));
    // The bare null and the quoted string 'NULL' sit side by side and must come out as different
    // things.
    EXPECT_EQ(row.get<std::vector<std::optional<std::string>>>(2).value(),
              (std::vector<std::optional<std::string>>{"x", std::nullopt, "NULL", "a\"b", "c\\d"}));
    EXPECT_EQ(row.get<std::vector<std::string>>(3).value(), (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(row.get<std::vector<std::string>>(4).value(), std::vector<std::string>{});
    // A vector of plain strings has no place for a null element, so decoding fails instead of
    // putting in an empty string.
    auto with_null = row.get<std::vector<std::string>>(5);
    ASSERT_FALSE(with_null);
    EXPECT_EQ(with_null.error().kind, ErrorKind::decode);
    EXPECT_NE(with_null.error().message.find("NULL"), std::string::npos) << with_null.error().message;
}

TEST(Connection, TimestampsAreUtcWhateverTheSessionWasAskedFor) {
    // The caller's own options come first; the session still reports and prints UTC.
    auto settings = pg::testing::fresh_settings().with("options", "-c TimeZone=America/St_Johns");
    // One microsecond before the year 2000, so any rounding or lost digit shows up as a different
    // second, day and year.
    const auto instant = utc(1999, 12, 31, 23, 59, 59, 999999);
    auto rows = with_connection(
        [&](Connection& c) -> awaitable<std::expected<pg::Result, pg::Error>> {
            // The same parameter is sent once and read as an instant and as Kolkata wall time. The
            // last literal has an offset with seconds in it, 19 min 32 s.
            co_return co_await c.query(
                "select current_setting('TimeZone'), $1::timestamptz, "
                "$1::timestamptz at time zone 'Asia/Kolkata', '1900-01-01 00:00:00+00:19:32'::timestamptz",
                instant);
        },
        settings);
    ASSERT_TRUE(rows) << rows.error().text();
    auto row = rows->one().value();
    // The options asked for America/St_Johns, yet the session reports UTC. The decoded values
    // below rest on that.
    EXPECT_EQ(row.get<std::string>(0).value(), "UTC");
    EXPECT_EQ(row.get<pg::Timestamp>(1).value(), instant);
    // A timestamp without zone reads as UTC wall time: here Kolkata's, 5:30 ahead.
    EXPECT_EQ(row.get<pg::Timestamp>(2).value(), instant + 5h + 30min);
    // Midnight less 19 min 32 s is 23:40:28 on the day before, which also moves the year back to
    // 1899.
    EXPECT_EQ(row.get<pg::Timestamp>(3).value(), utc(1899, 12, 31, 23, 40, 28));
}

// Reads the same values in text and binary form and expects equal results, then covers two values
// that must fail to decode.
TEST(Connection, BinaryResultsDecodeAsTheirTextForm) {
    // Each value is selected twice in one row; the query runs once per format.
    const char* literals[] = {
        "'2000-01-01 00:00:00+00'::timestamptz",
        "'1999-12-31 23:59:59.999999+00'::timestamptz",
        "'1901-12-13 20:45:51.000001-03:30'::timestamptz",
        "'2024-02-29 23:59:59.123456+05:30'::timestamptz",
        "'9999-12-31 23:59:59.999999+00'::timestamptz",
        "'0001-01-01 00:00:00+00'::timestamptz",
        "'20000-06-01 12:00:00+00'::timestamptz",
        "(-9223372036854775807 - 1)::bigint",
        "42::int4",
        "7::int2",
        "'ünï\u00e7ødé'::text",
        "'x'::varchar",
        "true",
        "null::timestamptz",
    };
    // The order of the literals fixes the column numbers used in the checks below, so a new
    // literal belongs at the end or the indexes must be changed with it.
    std::string select = "select ";
    for (std::size_t i = 0; i < std::size(literals); ++i)
        select += (i > 0 ? ", " : "") + std::string(literals[i]);
    // Only the result format differs between the two runs. Each has its own database, which does
    // no harm because the query selects constants and reads no table.
    auto run = [&](pg::Format format) {
        return with_connection([&](Connection& c) -> awaitable<std::expected<pg::Result, pg::Error>> {
            co_return co_await c.query_params(select, {}, format);
        });
    };
    auto text = run(pg::Format::text), binary = run(pg::Format::binary);
    ASSERT_TRUE(text) << text.error().text();
    ASSERT_TRUE(binary) << binary.error().text();
    const pg::Row t = text->one().value(), b = binary->one().value();
    // Without this check the comparison could pass with both runs quietly returning text.
    EXPECT_EQ(b.format(0), pg::Format::binary);
    EXPECT_EQ(t.format(0), pg::Format::text);
    using Stamp = std::optional<pg::Timestamp>;
    // Columns 0 to 6 are the non-null timestamps. Binary timestamps count microseconds from
    // 2000-01-01 UTC, so column 0 is zero and column 1 is -1; the others reach far to both sides,
    // with years 1 and 20000 as the extremes.
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(literals[i]);
        auto from_text = t.get<pg::Timestamp>(i);
        auto from_binary = b.get<pg::Timestamp>(i);
        ASSERT_TRUE(from_text) << from_text.error().text();
        ASSERT_TRUE(from_binary) << from_binary.error().text();
        EXPECT_EQ(*from_binary, *from_text);
    }
    // Checks against a fixed value, since a mistake common to both decoders would pass the
    // comparison above. 20:45:51.000001 at -03:30 is 00:15:51.000001 UTC on the next day.
    EXPECT_EQ(b.get<pg::Timestamp>(2).value(), utc(1901, 12, 14, 0, 15, 51, 1));
    EXPECT_EQ(b.get<std::int64_t>(7).value(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(b.get<std::int32_t>(8).value(), 42);
    // An int2 arrives as two bytes in binary, so the decoder must go by the width of the column
    // and widen it to 64 bits.
    EXPECT_EQ(b.get<std::int64_t>(9).value(), 7);
    EXPECT_EQ(b.get<std::string>(10).value(), t.get<std::string>(10).value());
    EXPECT_EQ(b.get<std::string>(11).value(), "x");
    EXPECT_EQ(b.get<bool>(12).value(), true);
    // Null is not tied to a format: an optional target gives nullopt here as it does for text.
    EXPECT_EQ(b.get<Stamp>(13).value(), std::nullopt);
    // A value the calendar here cannot hold fails in both formats, naming the column.
    auto infinite = with_connection([](Connection& c) -> awaitable<std::expected<pg::Result, pg::Error>> {
        // The query succeeds and only reading the column fails. The alias "at" gives the error
        // message a column name to be checked for.
        co_return co_await c.query_params("select 'infinity'::timestamptz as at", {}, pg::Format::binary);
    });
    ASSERT_TRUE(infinite) << infinite.error().text();
    auto bad = infinite->one()->get<pg::Timestamp>(0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::decode);
    EXPECT_NE(bad.error().message.find("\"at\""), std::string::npos) << bad.error().message;
    // Arrays have no binary decoder: a clear error, not garbage.
    auto array = with_connection([](Connection& c) -> awaitable<std::expected<pg::Result, pg::Error>> {
        co_return co_await c.query_params("select array['a']::text[]", {}, pg::Format::binary);
    });
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_FALSE(array->one()->get<std::vector<std::string>>(0));
}

// Runs lists of statements through pipeline() and compares both the outcome of each statement and
// what stays in the table.
TEST(Connection, PipelinesRunInOrderInOneTransactionEachWithItsOwnOutcome) {
    // rows_after starts at -1, a count no table can have, so a body that forgot to set it could
    // not match an expected 0.
    struct Seen {
        std::vector<std::string> outcomes;
        std::int64_t rows_after = -1;
    };
    // Flattens an outcome into one comparable string. A success gives the command tag, a space and
    // the number of rows returned, so an insert of one row reads "INSERT 0 1 0" and a one-row
    // select reads "SELECT 1 1". A failure gives just the name of its kind.
    auto outcome_text = [](const std::expected<pg::Result, pg::Error>& o) -> std::string {
        if (!o) return std::string(pg::kind_name(o.error().kind));
        return std::string(o->command()) + " " + std::to_string(o->size());
    };
    struct Case {
        const char* name;
        std::vector<pg::Statement> statements;
        std::vector<std::string> outcomes;
        std::int64_t rows_after;  // rows of t afterwards: a failure rolls the whole pipeline back
    };
    // The result format is set for one statement, so the first case mixes text and binary results
    // in a single pipeline.
    auto binary = pg::statement("select $1::bigint, now()", std::int64_t{9});
    binary.results = pg::Format::binary;
    const Case cases[] = {
        {"all succeed",
         {pg::statement("insert into t values ($1)", 1), pg::statement("select id from t where id >= $1", 1),
          binary},
         {"INSERT 0 1 0", "SELECT 1 1", "SELECT 1 1"},
         1},
        {"a failure skips the rest and rolls back",
         {pg::statement("insert into t values ($1)", 1), pg::statement("select 1 / $1", 0),
          pg::statement("insert into t values ($1)", 2)},
         {"INSERT 0 1 0", "data exception", "skipped"},
         0},
        {"the first fails",
         {pg::statement("selec 1"), pg::statement("select 1")},
         {"syntax error", "skipped"},
         0},
        {"nothing", {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts in a new database with an empty t, so rows_after counts only what its
        // own pipeline left behind.
        auto seen = with_connection([&](Connection& conn) -> pg::Task<Seen> {
            if (auto made = co_await conn.batch("create table t (id bigint primary key)"); !made)
                co_return std::unexpected(made.error());
            auto outcomes = co_await conn.pipeline(c.statements);
            // There are two levels of failure. An error here means the pipeline as a whole gave no
            // outcomes; a statement that fails on the server is an entry in the list instead, and
            // the call still succeeds.
            if (!outcomes) co_return std::unexpected(outcomes.error());
            Seen out;
            for (const auto& o : *outcomes) out.outcomes.push_back(outcome_text(o));
            // Making one side a std::string compares the characters; two const char pointers would
            // compare addresses.
            if (c.name == std::string("all succeed")) {
                EXPECT_EQ((*outcomes)[2]->one()->get<std::int64_t>(0).value(), 9);
                EXPECT_TRUE((*outcomes)[2]->one()->get<pg::Timestamp>(1));
            }
            // Holds after a failed statement as well: pipeline() has closed its transaction by the
            // time it returns, so the caller has nothing to roll back.
            EXPECT_FALSE(conn.in_transaction());
            // The session is back in its ordinary mode.
            auto count = co_await conn.query("select count(*) from t");
            if (!count) co_return std::unexpected(count.error());
            out.rows_after = count->one()->get<std::int64_t>(0).value();
            co_return out;
        });
        ASSERT_TRUE(seen) << seen.error().text();
        EXPECT_EQ(seen->outcomes, c.outcomes);
        // In the second case the first insert reports success but the count is 0: an outcome tells
        // how a statement ran, not that its work was kept.
        EXPECT_EQ(seen->rows_after, c.rows_after);
    }
}

// Shows that a prepared statement is reused by text and parameter types together, and that one
// which failed to prepare is not kept.
TEST(Connection, PreparedStatementsArePreparedOncePerSession) {
    // The C++ types of the arguments choose the parameter types, so callers below write
    // std::int64_t or a plain int on purpose.
    auto prepared = [](std::string sql, auto... args) {
        auto statement = pg::statement(std::move(sql), args...);
        statement.prepared = true;
        return statement;
    };
    struct Seen {
        std::vector<std::int64_t> values;
        std::vector<std::string> failures;
        std::int64_t statements = -1;  // prepared in the session afterwards
    };
    auto seen = with_connection([&](Connection& c) -> pg::Task<Seen> {
        Seen out;
        // Sorts outcomes into values and failure names, each in the order they arrived, over all
        // four pipelines.
        auto take = [&](const pg::Outcomes& outcomes) {
            for (const auto& o : outcomes) {
                if (o) {
                    out.values.push_back(o->one()->get<std::int64_t>(0).value());
                } else {
                    out.failures.push_back(std::string(pg::kind_name(o.error().kind)));
                }
            }
        };
        // The same text twice in one pipeline and again in the next; the same text with another
        // parameter type is its own statement.
        const std::string add = "select $1 + 1";
        // The first round has to prepare the statements and the second finds them already there;
        // both must give 2, 11 and 101. The plain int 100 makes the third entry a statement of its
        // own.
        for (int round = 0; round < 2; ++round) {
            std::vector<pg::Statement> statements{prepared(add, std::int64_t{1}),
                                                  prepared(add, std::int64_t{10}), prepared(add, 100)};
            auto outcomes = co_await c.pipeline(std::move(statements));
            if (!outcomes) co_return std::unexpected(outcomes.error());
            take(*outcomes);
        }
        // A text that does not prepare fails as itself, every time, and the rest is skipped.
        for (int round = 0; round < 2; ++round) {
            std::vector<pg::Statement> statements{prepared("selec $1", 1), prepared(add, std::int64_t{5})};
            auto outcomes = co_await c.pipeline(std::move(statements));
            if (!outcomes) co_return std::unexpected(outcomes.error());
            take(*outcomes);
        }
        // This view lists the statements of the current session only, so the count has to be taken
        // on the same connection.
        auto count = co_await c.query("select count(*) from pg_prepared_statements");
        if (!count) co_return std::unexpected(count.error());
        out.statements = count->one()->get<std::int64_t>(0).value();
        co_return out;
    });
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(seen->values, (std::vector<std::int64_t>{2, 11, 101, 2, 11, 101}));
    EXPECT_EQ(seen->failures,
              (std::vector<std::string>{"syntax error", "skipped", "syntax error", "skipped"}));
    // One for add with a bigint and one for add with an int. Six successful runs share these two,
    // and the text that failed adds none.
    EXPECT_EQ(seen->statements, 2);
}

TEST(Connection, APipelineWithANulByteSendsNothing) {
    auto out = with_connection([](Connection& c) -> pg::Task<std::int64_t> {
        if (auto made = co_await c.batch("create table t (id bigint)"); !made)
            co_return std::unexpected(made.error());
        // The first statement is valid and would insert a row, so an empty table afterwards proves
        // that it was not sent ahead of the bad one. The length 3 is needed because a bare literal
        // would end at the NUL.
        std::vector<pg::Statement> statements{pg::statement("insert into t values (1)"),
                                              pg::statement("select $1", std::string("a\0b", 3))};
        auto refused = co_await c.pipeline(std::move(statements));
        // ASSERT macros contain a plain return, which a coroutine may not have. So the body uses
        // EXPECT and guards the access to error(), which must not be read when the expected holds
        // a value.
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().kind, ErrorKind::usage);
        }
        // A refused call leaves the connection usable, and the count below runs on it.
        EXPECT_FALSE(c.broken());
        auto count = co_await c.query("select count(*) from t");
        if (!count) co_return std::unexpected(count.error());
        // get() already returns an expected, so a decode error passes straight out to the ASSERT.
        co_return count->one()->get<std::int64_t>(0);
    });
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, 0);
}

// The time limit covers the pipeline as a whole: passing it yields one timeout error and no list
// of outcomes, even though the first statement is quick.
TEST(Connection, APipelinePastItsDeadlineBreaksTheConnection) {
    auto out = with_connection([](Connection& c) -> pg::Task<bool> {
        c.set_operation_timeout(200ms);
        std::vector<pg::Statement> statements{pg::statement("select 1"),
                                              pg::statement("select pg_sleep(30)")};
        auto slow = co_await c.pipeline(std::move(statements));
        EXPECT_FALSE(slow);
        if (!slow) {
            EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
        }
        co_return c.broken();
    });
    ASSERT_TRUE(out);
    // The body returned broken(), so true means the connection is finished after the timeout and
    // must be replaced.
    EXPECT_TRUE(*out);
}

// Stores strings that would change the SQL if pasted into it, then reads them back unchanged.
TEST(Connection, ParametersAreNeverPartOfTheStatement) {
    const std::vector<std::string> hostile = {"Robert'); drop table names; --", "\"", "'", "\\", "$1", "';'"};
    auto result = with_connection([&](Connection& c) -> pg::Task<std::vector<std::string>> {
        if (auto made =
                co_await c.batch("create table names (id bigserial primary key, name text, nick text)");
            !made)
            co_return std::unexpected(made.error());
        for (const auto& h : hostile) {
            // The empty optional is sent as null and not as an empty string; the query below finds
            // the rows by nick is null.
            auto n = co_await c.execute("insert into names (name, nick) values ($1, $2)", h,
                                        std::optional<std::string>{});
            if (!n) co_return std::unexpected(n.error());
            // execute() returns the number of affected rows. Any other count leaves through an
            // error, as the body cannot ASSERT.
            if (*n != 1) co_return std::unexpected(pg::make_error(ErrorKind::usage, "insert count"));
        }
        auto rows = co_await c.query("select name from names where nick is null order by id");
        if (!rows) co_return std::unexpected(rows.error());
        auto names = rows->as<std::string>();
        if (!names) co_return std::unexpected(names.error());
        std::vector<std::string> out;
        // as() gives one tuple per row even for a single column, hence the structured binding.
        for (const auto& [name] : *names) out.push_back(name);
        co_return out;
    });
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, hostile);
}

// Sends a bool, integers, nulls and a string view, and lets the server cast or test each, so the
// answers show what it received.
TEST(Connection, TypedParametersRoundTrip) {
    auto rows = with_connection([](Connection& c) -> awaitable<std::expected<pg::Result, pg::Error>> {
        co_return co_await c.query(
            "select $1::bool, $2::bigint, $3::bigint, $4::text is null, $5::bigint is null, $6 = 'x'", true,
            std::numeric_limits<std::int64_t>::min(), 7, std::optional<std::string>{},
            std::optional<std::int64_t>{}, std::string_view("x"));
    });
    ASSERT_TRUE(rows) << rows.error().text();
    auto t = rows->one()->as<bool, std::int64_t, std::int64_t, bool, bool, bool>();
    ASSERT_TRUE(t) << t.error().text();
    // The plain int 7 comes back as a 64-bit value through the cast to bigint. The two nulls are
    // seen as true from the server's own is null tests.
    EXPECT_EQ(*t, std::make_tuple(true, std::numeric_limits<std::int64_t>::min(), std::int64_t{7}, true, true,
                                  true));
}

// Each case makes one statement fail, checks every part of the error, then uses the same
// connection again.
TEST(Connection, ServerErrorsCarrySqlstateKindAndMessageAndLeaveTheSessionUsable) {
    struct Case {
        const char* name;
        const char* sql;
        const char* sqlstate;
        ErrorKind kind;
        const char* in_message;
    };
    const Case cases[] = {
        {"unique", "insert into t values (1)", "23505", ErrorKind::unique_violation, "t_pkey"},
        {"not null", "insert into t values (null)", "23502", ErrorKind::not_null_violation, "\"id\""},
        {"syntax", "selec 1", "42601", ErrorKind::syntax_error, "syntax error"},
        {"undefined table", "select * from missing", "42P01", ErrorKind::undefined_object, "missing"},
        {"undefined role", "alter role nobody_here login", "42704", ErrorKind::undefined_object,
         "nobody_here"},
        {"division", "select 1 / 0", "22012", ErrorKind::data_exception, "division by zero"},
        {"duplicate table", "create table t (id int)", "42P07", ErrorKind::duplicate_object, "\"t\""},
    };
    // Made once outside the loop, so all cases share a database while each opens its own
    // connection. This is why the set-up below must bear being repeated: from the second case on,
    // table t and its row 1 already exist.
    auto settings = pg::testing::fresh_settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = with_connection(
            [&](Connection& conn) -> pg::Task<std::int64_t> {
                (void)co_await conn.batch("create table if not exists t (id bigint primary key)");
                (void)co_await conn.execute("insert into t values (1) on conflict do nothing");
                auto failed = co_await conn.query(c.sql);
                // A statement that unexpectedly succeeds is turned into an error so that the
                // ASSERT outside reports it under the case name.
                if (failed)
                    co_return std::unexpected(pg::make_error(ErrorKind::usage, "statement succeeded"));
                EXPECT_FALSE(conn.broken());
                // The SQLSTATE is the exact code and the kind is a coarser group: 42P01 for a
                // table and 42704 for a role are both undefined_object.
                EXPECT_EQ(failed.error().sqlstate, c.sqlstate);
                EXPECT_EQ(failed.error().kind, c.kind);
                EXPECT_NE(failed.error().message.find(c.in_message), std::string::npos)
                    << failed.error().message;
                EXPECT_NE(failed.error().text().find(std::string("SQLSTATE ") + c.sqlstate),
                          std::string::npos);
                auto after = co_await conn.query("select count(*) from t");
                if (!after) co_return std::unexpected(after.error());
                // Row 1 from the set-up is still the only one, so the failed statement changed
                // nothing and the session still answers.
                co_return after->one()->get<std::int64_t>(0);
            },
            settings);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(*out, 1);
    }
}

TEST(Connection, BatchesWithQuotedIdentifiersAndLiterals) {
    auto out = with_connection([](Connection& c) -> pg::Task<std::vector<std::string>> {
        // The quoting helpers return text with its outer quotes, ready to be joined into SQL. An
        // inner double quote is doubled, so tenant-a"b becomes "tenant-a""b".
        auto table = c.quote_identifier("tenant-a\"b");
        auto column = c.quote_identifier("Mixed Case");
        auto value = c.quote_literal("it's a \\ test");
        // Quoting can fail and returns an expected, so all three are checked before they are
        // dereferenced below.
        if (!table || !column || !value) co_return std::unexpected(pg::make_error(ErrorKind::usage, "quote"));
        EXPECT_EQ(*table, "\"tenant-a\"\"b\"");
        // A batch is a single string that may hold several statements and takes no parameters, so
        // names and values have to be quoted into it.
        auto made =
            co_await c.batch("create table " + *table + " (" + *column + " text); insert into " + *table +
                             " values (" + *value + "); insert into " + *table + " values ('second')");
        if (!made) co_return std::unexpected(made.error());
        // A failing statement rolls the whole batch back: it runs as one implicit transaction.
        auto failed = co_await c.batch("insert into " + *table + " values ('third'); select 1/0");
        EXPECT_FALSE(failed);
        if (failed) co_return std::unexpected(pg::make_error(ErrorKind::usage, "batch succeeded"));
        EXPECT_EQ(failed.error().kind, ErrorKind::data_exception);
        auto rows = co_await c.query("select " + *column + " from " + *table + " order by 1");
        if (!rows) co_return std::unexpected(rows.error());
        std::vector<std::string> got;
        for (const auto& row : *rows) got.push_back(row.get<std::string>(0).value());
        co_return got;
    });
    ASSERT_TRUE(out) << out.error().text();
    // 'third' is absent although its insert came before the division by zero. The other value
    // shows that the quote and the backslash survived quote_literal.
    EXPECT_EQ(*out, (std::vector<std::string>{"it's a \\ test", "second"}));
}

// PostgreSQL refuses to create a database inside a transaction, and several statements in one
// batch form one, so the command has to be sent by itself.
TEST(Connection, CreateAndDropDatabaseRunAloneInABatch) {
    auto out = with_connection([](Connection& c) -> pg::Task<bool> {
        const auto name = c.quote_identifier("tenant-db\"x").value();
        auto together = co_await c.batch("create database " + name + "; select 1");
        EXPECT_FALSE(together);
        if (!together) {
            EXPECT_EQ(together.error().kind, ErrorKind::invalid_transaction_state);
        }
        if (auto made = co_await c.batch("create database " + name); !made)
            co_return std::unexpected(made.error());
        auto again = co_await c.batch("create database " + name);
        EXPECT_FALSE(again);
        if (!again) {
            EXPECT_EQ(again.error().kind, ErrorKind::duplicate_object) << again.error().text();
        }
        // Here the name is data compared with a catalog column, so the raw name is bound as a
        // parameter; the quoted form would match nothing.
        auto exists = co_await c.query("select exists (select 1 from pg_database where datname = $1)",
                                       std::string("tenant-db\"x"));
        if (!exists) co_return std::unexpected(exists.error());
        EXPECT_TRUE(exists->one()->get<bool>(0).value());
        // Databases belong to the whole server and not to this test's own database. Left in place,
        // it would make the create fail on another run against the same server.
        if (auto dropped = co_await c.batch("drop database " + name); !dropped)
            co_return std::unexpected(dropped.error());
        auto gone = co_await c.query("select exists (select 1 from pg_database where datname = $1)",
                                     std::string("tenant-db\"x"));
        if (!gone) co_return std::unexpected(gone.error());
        co_return gone->one()->get<bool>(0);
    });
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_FALSE(*out);
}

// Creates a role from a verifier computed through the connection, logs in with the real password,
// then tries a wrong one.
TEST(Connection, RoleWithScramVerifierLogsInOverTcp) {
    const std::string password = "s3cr3t'\"pw";
    auto base = pg::testing::fresh_settings();
    auto made = with_connection(
        [&](Connection& c) -> pg::Task<std::string> {
            // The verifier is derived from the password but must not contain it. rfind with
            // position 0 matches only at the start, so it serves as a prefix test.
            auto verifier = c.encrypt_password(password, "bouncer-demo");
            if (!verifier) co_return std::unexpected(verifier.error());
            EXPECT_EQ(verifier->rfind("SCRAM-SHA-256$", 0), 0u);
            EXPECT_EQ(verifier->find(password), std::string::npos);
            auto role = c.quote_identifier("bouncer-demo").value();
            // CREATE ROLE takes no bound parameters, so both parts are quoted into the text. The
            // hyphen in the role name would be a syntax error without the quotes.
            auto sql = "create role " + role + " login password " + c.quote_literal(*verifier).value();
            if (auto r = co_await c.batch(sql); !r) co_return std::unexpected(r.error());
            co_return *verifier;
        },
        base);
    ASSERT_TRUE(made) << made.error().text();

    // Built from the same base settings, so the role logs in to the server on which it was just
    // created.
    auto as_role = base.with("user", "bouncer-demo").with("password", password);
    auto who = with_connection(
        [](Connection& c) -> pg::Task<std::string> {
            auto r = co_await c.query("select current_user");
            if (!r) co_return std::unexpected(r.error());
            co_return r->one()->get<std::string>(0);
        },
        as_role);
    ASSERT_TRUE(who) << who.error().text();
    EXPECT_EQ(*who, "bouncer-demo");

    // Calls connect directly, since open() would turn the refusal into an exception and the error
    // kind could not be checked.
    auto refused = pg::test::run([&](any_io_executor ex) -> pg::Task<std::unique_ptr<Connection>> {
        co_return co_await Connection::connect(ex, as_role.with("password", "wrong-guess"), 30s);
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::connection);
    EXPECT_NE(refused.error().message.find("password authentication failed"), std::string::npos)
        << refused.error().message;
    // The full error text is searched, not just the message, so the password must not leak through
    // any other part of it.
    EXPECT_EQ(refused.error().text().find("wrong-guess"), std::string::npos);
}

// Reads two rows in the wrong ways and checks that each error says where it happened.
TEST(Connection, DecodeErrorsNameTheColumnAndRow) {
    auto rows = with_connection([](Connection& c) -> pg::Task<pg::Result> {
        co_return co_await c.query(
            "select 'abc'::text as word, null::text as nothing from generate_series(1, 2)");
    });
    ASSERT_TRUE(rows) << rows.error().text();
    struct Case {
        const char* name;
        // Holds only success or error, so reads of different types fit into one table.
        std::expected<void, pg::Error> outcome;
        ErrorKind kind;
        const char* in_message;
    };
    // Throws away the value and keeps the error, whatever type the expected had.
    auto drop = [](auto e) -> std::expected<void, pg::Error> {
        if (!e) return std::unexpected(e.error());
        return {};
    };
    // The reads happen while the table is built, after the connection has closed. Rows count from
    // 0, so "row 1" is the second. Asking for an unknown column is a usage error, while a value or
    // shape that does not fit is a decode error.
    const Case cases[] = {
        {"text as bigint", drop(rows->row(1).get<std::int64_t>("word")), ErrorKind::decode,
         "\"word\" of row 1"},
        {"null as text", drop(rows->row(0).get<std::string>(1)), ErrorKind::decode, "NULL"},
        {"text as bool", drop(rows->row(0).get<bool>(0)), ErrorKind::decode, "not a boolean"},
        {"unknown column", drop(rows->row(0).get<std::string>("missing")), ErrorKind::usage, "missing"},
        {"column count", drop(rows->row(0).as<std::string>()), ErrorKind::decode, "2 columns"},
        {"two rows as one", drop(rows->one()), ErrorKind::decode, "got 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.outcome);
        EXPECT_EQ(c.outcome.error().kind, c.kind);
        EXPECT_NE(c.outcome.error().message.find(c.in_message), std::string::npos)
            << c.outcome.error().message;
    }
}

// The error names the parameter at fault, quote_identifier refuses a NUL too, and the last query
// shows that the connection still works.
TEST(Connection, NulBytesAreRefusedBeforeAnythingIsSent) {
    auto out = with_connection([](Connection& c) -> pg::Task<std::int64_t> {
        auto bad = co_await c.query("select $1", std::string("a\0b", 3));
        EXPECT_FALSE(bad);
        if (!bad) {
            EXPECT_EQ(bad.error().kind, ErrorKind::usage);
            EXPECT_NE(bad.error().message.find("$1"), std::string::npos);
        }
        auto bad_id = c.quote_identifier(std::string("x\0y", 3));
        EXPECT_FALSE(bad_id);
        auto ok = co_await c.query("select 5::bigint");
        if (!ok) co_return std::unexpected(ok.error());
        co_return ok->one()->get<std::int64_t>(0);
    });
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, 5);
}

// in_transaction commits when its body returns a value and rolls back when it returns an error.
TEST(Connection, TransactionsCommitOrRollBack) {
    auto out = with_connection([](Connection& c) -> pg::Task<std::int64_t> {
        (void)co_await c.batch("create table t (id bigint primary key)");
        auto good = co_await pg::in_transaction<void>(c, [](Connection& tx) -> pg::Task<void> {
            auto r = co_await tx.execute("insert into t values (1)");
            if (!r) co_return std::unexpected(r.error());
            co_return std::expected<void, pg::Error>{};
        });
        EXPECT_TRUE(good);
        auto bad = co_await pg::in_transaction<void>(c, [](Connection& tx) -> pg::Task<void> {
            (void)co_await tx.execute("insert into t values (2)");
            // Row 1 was committed above, so this breaks the primary key. The insert of row 2 just
            // before it must be undone with it.
            auto r = co_await tx.execute("insert into t values (1)");
            if (!r) co_return std::unexpected(r.error());
            co_return std::expected<void, pg::Error>{};
        });
        EXPECT_FALSE(bad);
        if (!bad) {
            EXPECT_EQ(bad.error().kind, ErrorKind::unique_violation);
        }
        // The transaction is over even after the failure, so the count below runs outside it and
        // sees committed rows only.
        EXPECT_FALSE(c.in_transaction());
        auto n = co_await c.query("select count(*) from t");
        if (!n) co_return std::unexpected(n.error());
        co_return n->one()->get<std::int64_t>(0);
    });
    ASSERT_TRUE(out) << out.error().text();
    // Just row 1: the first transaction was kept and row 2 went with the second.
    EXPECT_EQ(*out, 1);
}

// Needs two connections alive in one coroutine, so it opens them itself. Both use the same
// settings because notifications do not cross from one database to another.
TEST(Connection, ListenYieldsNotificationsAndTimesOutHarmlessly) {
    auto settings = pg::testing::fresh_settings();
    auto out = pg::test::run([&](any_io_executor ex) -> pg::Task<std::vector<pg::Notification>> {
        auto listener = co_await open(ex, settings);
        auto sender = co_await open(ex, settings);
        // Must finish before anything is sent: a session gets no notifications from before it
        // began to listen.
        if (auto r = co_await listener->listen("bot-logs"); !r) co_return std::unexpected(r.error());
        EXPECT_TRUE(listener->listening());
        // Nothing has been sent yet, so the wait runs out. Unlike a timed-out query, this leaves
        // the connection intact and it goes on receiving below.
        auto quiet = co_await listener->next_notification(50ms);
        EXPECT_FALSE(quiet);
        if (!quiet) {
            EXPECT_EQ(quiet.error().kind, ErrorKind::timeout);
        }
        EXPECT_FALSE(listener->broken());
        for (const char* payload : {"first", "it's \"second\""})
            if (auto r = co_await sender->query("select pg_notify($1, $2)", "bot-logs", payload); !r)
                co_return std::unexpected(r.error());
        std::vector<pg::Notification> got;
        // Each pg_notify was its own transaction, so they arrive in the order sent. The long wait
        // is only a ceiling.
        for (int i = 0; i < 2; ++i) {
            auto n = co_await listener->next_notification(30s);
            if (!n) co_return std::unexpected(n.error());
            got.push_back(*n);
        }
        // The sender's process id lets a listener tell who sent a notification, including itself.
        EXPECT_EQ(got[0].sender_pid, sender->backend_pid());
        co_return got;
    });
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].channel, "bot-logs");
    EXPECT_EQ((*out)[0].payload, "first");
    EXPECT_EQ((*out)[1].payload, "it's \"second\"");
}

// Shows that a failed connect comes back as an error with a fitting kind and does not throw.
TEST(Connection, ConnectFailuresAreValues) {
    // A port where a socket listens but nobody ever answers: the handshake succeeds, the server
    // greeting never comes.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which it
    // was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog the kernel completes incoming connections by itself, though accept is not
    // called. The client sees an open socket that stays silent.
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The port is held in network byte order and must be converted before it is printed into the
    // settings.
    const auto silent_port = ntohs(addr.sin_port);

    auto settings = pg::testing::server().settings();
    struct Case {
        const char* name;
        pg::Settings settings;
        ErrorKind kind;
        const char* in_message;
    };
    const Case cases[] = {
        {"no such database", settings.with("dbname", "no_such_db"), ErrorKind::connection, "no_such_db"},
        {"silent server", settings.with("port", std::to_string(silent_port)), ErrorKind::timeout, "too long"},
        {"bad port", settings.with("port", "not-a-port"), ErrorKind::connection, "port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = pg::test::run([&](any_io_executor ex) -> pg::Task<std::unique_ptr<Connection>> {
            // The limit is what ends the silent case, as a timeout. The other two must fail on
            // their own within 300 ms to be reported as connection errors.
            co_return co_await Connection::connect(ex, c.settings, 300ms);
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
        EXPECT_NE(r.error().message.find(c.in_message), std::string::npos) << r.error().message;
        // Whatever the cause, the configured password must not appear in the error text.
        EXPECT_EQ(r.error().text().find(settings.get("password").value()), std::string::npos);
    }
    ::close(silent);
}

// The single-query counterpart of the pipeline deadline, with a further call on the connection
// afterwards.
TEST(Connection, OperationTimeoutBreaksTheConnection) {
    auto out = with_connection([](Connection& c) -> pg::Task<bool> {
        c.set_operation_timeout(200ms);
        auto slow = co_await c.query("select pg_sleep(30)");
        EXPECT_FALSE(slow);
        if (!slow) {
            EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
        }
        // Once broken, even a trivial query fails, and with kind connection and not a second
        // timeout, so callers can tell a slow operation from a dead session.
        auto after = co_await c.query("select 1");
        EXPECT_FALSE(after);
        if (!after) {
            EXPECT_EQ(after.error().kind, ErrorKind::connection);
        }
        co_return c.broken();
    });
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out);
}

}  // namespace
