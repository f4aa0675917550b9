/*
 * Checks the migrations, the queries and the publishing of log lines against a real PostgreSQL
 * server. Each test builds its own Service, which supplies the io context, the pool and the
 * manager, and run_on drives one coroutine to its result. A database call gives a result that may
 * hold an error, and an owner lookup puts an optional inside it, so tests check both layers before
 * they read a row. Steps within a test build on the rows and the schema left by the steps before.
 */
#include <gtest/gtest.h>

#include <map>

#include "db.hpp"
#include "migrations.hpp"
#include "support.hpp"

namespace {

using namespace bot_test;

// Covers three states of the schema: already up to date, freshly created with its column defaults,
// and marked with a version this program does not know.
TEST(Migrations, ApplyOnceRecordAndRefuseANewerSchema) {
    Service service;  // migrated once already
    // A second run has nothing left to apply, but still succeeds and reports the newest version.
    auto again = run_on(service.ioc, bot::migrate(service.pool));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, bot::migrations().back().version);
    auto recorded = run_on(service.ioc, service.pool->query("select version, name from bot_schema_migrations order by version"));
    ASSERT_TRUE(recorded);
    // One row per migration: a step recorded again by the second run would make the count too
    // high.
    EXPECT_EQ(recorded->size(), static_cast<int>(bot::migrations().size()));

    // The columns the platform's other programs rely on, with their defaults.
    service.add_bot("b1", "alice");
    auto row = run_on(service.ioc, bot::get_bot_owned(service.pool, "b1", "alice"));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->channels, std::vector<std::string>{});
    EXPECT_FALSE((*row)->enabled);
    EXPECT_EQ((*row)->status, "stopped");
    EXPECT_FALSE((*row)->status_message);
    EXPECT_FALSE((*row)->sasl_username);

    // Version 99 plays a schema written by a later program; this holds as long as the program's
    // own versions stay below it.
    ASSERT_TRUE(run_on(service.ioc, service.pool->execute("insert into bot_schema_migrations (version, name) values (99, 'future')")));
    auto refused = run_on(service.ioc, bot::migrate(service.pool));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, bot::MigrationError::Kind::newer_schema);
    EXPECT_NE(refused.error().text().find("newer"), std::string::npos) << refused.error().text();
}

// Shows that a migration is all or nothing, by making it collide with a table that already exists.
TEST(Migrations, AFailedStepLeavesNothingBehind) {
    Service service;
    // A table a migration would create, made by hand in a fresh database: the first migration
    // fails and rolls back entirely, the record table with it.
    auto fresh = pg::testing::server().create_database("bot_partial");
    ASSERT_TRUE(fresh) << fresh.error();
    // The Service's own database is migrated already, so the test needs a second, empty one with
    // its own pool; the Service lends only its io context.
    auto pool = pg::Pool::create(service.ioc.get_executor(), *fresh, {.max_size = 1});
    ASSERT_TRUE(run_on(service.ioc, pool->batch("create table bot_logs (x int)")));
    auto failed = run_on(service.ioc, bot::migrate(pool));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, bot::MigrationError::Kind::database);
    EXPECT_NE(failed.error().text().find("version 1"), std::string::npos) << failed.error().text();
    // bot_logs is not counted, since the test made it by hand. Neither the bots table nor the
    // version record may have survived the rollback.
    auto left = run_on(service.ioc, pool->query("select count(*)::bigint from pg_tables where tablename in "
                                                "('bots', 'bot_schema_migrations')"));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->begin().operator*().get<std::int64_t>(0).value(), 0);
    pool->close();
}

// Reads the same data by separate queries and by the combined lookup, and expects them to agree on
// who owns a bot and on which lines a limit selects.
TEST(Queries, OwnershipAndLogWindows) {
    Service service;
    service.add_bot("b1", "alice", "Alpha");
    service.add_bot("b2", "bob");
    struct Owned {
        const char* name;
        const char* id;
        const char* user;
        bool present;
    };
    // Id and user must both match exactly. A miss is a successful result holding nothing, not an
    // error, which is why the loop asserts success before it looks at presence.
    const Owned owned[] = {
        {"owner", "b1", "alice", true},     {"another user", "b1", "bob", false},
        {"missing bot", "b3", "alice", false}, {"empty user", "b1", "", false},
        {"id case differs", "B1", "alice", false}, {"user as id", "alice", "alice", false},
    };
    for (const auto& c : owned) {
        auto found = run_on(service.ioc, bot::get_bot_owned(service.pool, c.id, c.user));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->has_value(), c.present) << c.name;
        if (c.present) {
            EXPECT_EQ((*found)->name, "Alpha");
        }
        // The lookup sent together with the list answers alike.
        auto with_lines = run_on(service.ioc, bot::get_bot_log_lines_owned(service.pool, c.id, c.user, 200));
        ASSERT_TRUE(with_lines) << c.name << ": " << with_lines.error().text();
        EXPECT_EQ(with_lines->has_value(), c.present) << c.name;
        if (c.present) {
            EXPECT_EQ((*with_lines)->bot.name, "Alpha");
        }
    }

    // Equal times are ordered by id; other bots' lines never show.
    for (int i = 0; i < 5; ++i) service.add_log("b1", "info", "same " + std::to_string(i), "2026-01-01 00:00:00+00");
    // Inserted after the "same" lines but dated a year before them, so it tells ordering by time
    // from ordering by insertion.
    service.add_log("b1", "info", "earlier", "2025-01-01 00:00:00+00");
    service.add_log("b2", "info", "bob's", "2027-01-01 00:00:00+00");
    struct Window {
        std::int64_t limit;
        std::vector<std::string> messages;
    };
    // The limit picks the newest lines, yet they come back oldest first: 3 leaves out "earlier",
    // "same 0" and "same 1" and starts at "same 2". Zero and negative limits give an empty list,
    // not an error.
    const Window windows[] = {
        {200, {"earlier", "same 0", "same 1", "same 2", "same 3", "same 4"}},
        {3, {"same 2", "same 3", "same 4"}},
        {1, {"same 4"}},
        {0, {}},
        {-5, {}},
    };
    for (const auto& w : windows) {
        auto logs = run_on(service.ioc, bot::list_logs(service.pool, "b1", w.limit));
        ASSERT_TRUE(logs) << w.limit;
        std::vector<std::string> messages;
        for (const auto& l : *logs) {
            EXPECT_EQ(l.bot_id, "b1");
            messages.push_back(l.message);
        }
        EXPECT_EQ(messages, w.messages) << "limit " << w.limit;
        // The same lines read in place, for the page.
        auto lines = run_on(service.ioc, bot::list_log_lines(service.pool, "b1", w.limit));
        ASSERT_TRUE(lines) << w.limit;
        ASSERT_EQ(lines->lines.size(), logs->size());
        // The combined call must apply the limit just as the two plain list calls do, so all three
        // are compared line by line.
        auto owned_lines =
            run_on(service.ioc, bot::get_bot_log_lines_owned(service.pool, "b1", "alice", w.limit));
        ASSERT_TRUE(owned_lines && *owned_lines) << w.limit;
        ASSERT_EQ((*owned_lines)->logs.lines.size(), logs->size());
        for (std::size_t i = 0; i < logs->size(); ++i) {
            EXPECT_EQ(lines->lines[i].message, (*logs)[i].message);
            EXPECT_EQ(lines->lines[i].level, (*logs)[i].level);
            EXPECT_EQ(lines->lines[i].created_at, (*logs)[i].created_at);
            EXPECT_EQ((*owned_lines)->logs.lines[i].message, (*logs)[i].message);
            EXPECT_EQ((*owned_lines)->logs.lines[i].created_at, (*logs)[i].created_at);
        }
    }
}

// Guards the decoding of stored times to the microsecond, where a wrong epoch, sign or rounding
// would show.
TEST(Queries, StoredTimesReadBackExactlyAtTheEdges) {
    Service service;
    service.add_bot("b1", "alice");
    // The edges are the last microsecond before 1970, both sides of the start of 2000, a leap day
    // with an offset of five and a half hours, and the first and last years written with four
    // digits.
    const char* times[] = {
        "1969-12-31 23:59:59.999999+00", "1999-12-31 23:59:59.999999+00",    "2000-01-01 00:00:00+00",
        "2000-01-01 00:00:00.000001+00", "2024-02-29 12:34:56.789012+05:30", "9999-12-31 23:59:59.999999+00",
        "0001-01-01 00:00:00+00",
    };
    // Each line's message is its own time text, so a line can be matched to its expected time
    // whatever order the rows arrive in.
    for (const char* t : times) service.add_log("b1", "info", t, t);
    // The lines come in binary form; the server's own text of each time is the reference.
    auto text = run_on(service.ioc, service.pool->query("select message, created_at from bot_logs"));
    ASSERT_TRUE(text) << text.error().text();
    // Keyed by message because the query above has no ORDER BY, so its row order means nothing.
    std::map<std::string, pg::Timestamp> expected;
    for (const pg::Row& row : *text)
        expected[row.get<std::string>(0).value()] = row.get<pg::Timestamp>(1).value();
    auto logs = run_on(service.ioc, bot::list_logs(service.pool, "b1", 200));
    auto lines = run_on(service.ioc, bot::get_bot_log_lines_owned(service.pool, "b1", "alice", 200));
    ASSERT_TRUE(logs) << logs.error().text();
    ASSERT_TRUE(lines && *lines);
    ASSERT_EQ(logs->size(), std::size(times));
    ASSERT_EQ((*lines)->logs.lines.size(), std::size(times));
    for (std::size_t i = 0; i < logs->size(); ++i) {
        const auto& log = (*logs)[i];
        SCOPED_TRACE(log.message);
        EXPECT_EQ(log.created_at, expected.at(log.message));
        EXPECT_EQ((*lines)->logs.lines[i].created_at, log.created_at);
        EXPECT_EQ(log.bot_id, "b1");
        EXPECT_GT(log.id, 0);
    }
    // The list is sorted by time, so year 1 comes first although it was inserted last, and the
    // moment before 1970 comes second.
    EXPECT_EQ((*logs)[0].message, "0001-01-01 00:00:00+00");
    EXPECT_EQ(pg::format_timestamp((*logs)[1].created_at), "1969-12-31 23:59:59.999999+00");
}

// The combined call looks up the bot and lists its lines in one go. This pins which outcome wins
// when the lookup works and the list does not.
TEST(Queries, AFailedListAfterAGoodLookupFailsOnlyForTheOwner) {
    Service service;
    service.add_bot("b1", "alice");
    service.add_log("b1", "info", "secret", "2026-01-01 00:00:00+00");
    // The lookup still succeeds; the list then fails on the missing table.
    ASSERT_TRUE(run_on(service.ioc, service.pool->batch("alter table bot_logs rename to bot_logs_away")));
    struct Case {
        const char* name;
        const char* id;
        const char* user;
        bool fails;
    };
    // Only the owner sees the error. For another user or a missing bot the lookup finds nothing,
    // and that empty answer comes back as if the list had not failed.
    const Case cases[] = {
        {"owner", "b1", "alice", true},
        {"another user", "b1", "bob", false},
        {"missing bot", "b9", "alice", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = run_on(service.ioc, bot::get_bot_log_lines_owned(service.pool, c.id, c.user, 200));
        EXPECT_EQ(!found, c.fails);
        if (!found) {
            EXPECT_EQ(found.error().kind, pg::ErrorKind::undefined_object) << found.error().text();
        } else {
            EXPECT_FALSE(found->has_value());
        }
    }
    // With the table back under its name, the same pool must answer normally, so the failures
    // above left no broken state behind.
    ASSERT_TRUE(run_on(service.ioc, service.pool->batch("alter table bot_logs_away rename to bot_logs")));
    auto back = run_on(service.ioc, bot::get_bot_log_lines_owned(service.pool, "b1", "alice", 200));
    ASSERT_TRUE(back && *back);
    ASSERT_EQ((*back)->logs.lines.size(), 1u);
    EXPECT_EQ((*back)->logs.lines[0].message, "secret");
}

// Follows one line through publish: the live entry and the stored row must carry the same text and
// the same time.
TEST(Publish, StoresFirstThenBroadcasts) {
    Service service;
    service.add_bot("b1", "alice");
    // Subscribed before publishing, because a receiver gets only entries sent after it joined.
    auto rx = run_on(service.ioc, service.manager->subscribe_logs("b1"));
    const auto entry = service.publish("b1", "warn", "disk almost full");
    auto got = rx.try_recv();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((**got)->message, "disk almost full");
    EXPECT_EQ((**got)->timestamp, entry.timestamp);
    auto stored = run_on(service.ioc, bot::list_logs(service.pool, "b1", 10));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].level, "warn");
    // The live timestamp is the stored time cut to milliseconds, so a client can match a streamed
    // line to the same line read from the database.
    EXPECT_EQ(bot::format_rfc3339_millis((*stored)[0].created_at), entry.timestamp);

    // No such bot: nothing stored, nothing sent.
    auto missing = run_on(service.ioc, service.manager->publish("nope", "info", "x"));
    ASSERT_FALSE(missing);
    // The bot's id is a foreign key of the log table, so the insert itself reports a bot that does
    // not exist.
    EXPECT_EQ(missing.error().kind, pg::ErrorKind::foreign_key_violation);
    auto rx2 = run_on(service.ioc, service.manager->subscribe_logs("nope"));
    EXPECT_FALSE(rx2.try_recv());
    // A bot's deletion takes its lines with it.
    ASSERT_TRUE(run_on(service.ioc, service.pool->execute("delete from bots where id = 'b1'")));
    auto gone = run_on(service.ioc, bot::list_logs(service.pool, "b1", 10));
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->empty());
}

// Sends one mixed batch through publish_batch, then prunes one bot and checks that the other keeps
// its lines.
TEST(Publish, BatchesStoreInOrderSkipGoneBotsAndPruneToTheNewest) {
    Service service;
    service.add_bot("b1", "alice");
    service.add_bot("b2", "alice");
    auto rx = run_on(service.ioc, service.manager->subscribe_logs("b1"));
    std::vector<bot::NewLog> lines;
    // Every third line goes to b2: 2, 5 and so on up to 29, ten in all, which leaves twenty for
    // b1.
    for (int i = 0; i < 30; ++i) lines.push_back({i % 3 == 2 ? "b2" : "b1", "info", "line " + std::to_string(i)});
    lines.push_back({"gone", "info", "of a bot that no longer exists"});
    // The explicit length of 11 keeps the text from ending at the embedded NUL: four bytes, the
    // NUL, five bytes and the broken byte.
    lines.push_back({"b1", "warn", std::string("nul \0 and \xff", 11)});
    auto entries = run_on(service.ioc, service.manager->publish_batch(lines));
    ASSERT_TRUE(entries) << entries.error().text();
    // 30 numbered lines and the last one make 31. The line for "gone" is skipped without failing
    // the batch.
    ASSERT_EQ(entries->size(), 31u);
    EXPECT_EQ(entries->back().message, "nul \xEF\xBF\xBD and \xEF\xBF\xBD");
    // The live order is the stored order.
    auto stored = run_on(service.ioc, bot::list_logs(service.pool, "b1", 100));
    ASSERT_TRUE(stored);
    // Twenty numbered lines plus the one with the replaced bytes.
    ASSERT_EQ(stored->size(), 21u);
    for (const auto& row : *stored) {
        auto got = rx.try_recv();
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((**got)->message, row.message);
    }
    // The receiver of b1 got its 21 entries and none of b2's.
    EXPECT_FALSE(rx.try_recv());

    // The newest 5 of b1 stay, b2 is untouched.
    auto pruned = run_on(service.ioc, bot::prune_logs(service.pool, "b1", 5));
    ASSERT_TRUE(pruned);
    // 21 stored less the 5 kept.
    EXPECT_EQ(*pruned, 16);
    auto kept = run_on(service.ioc, bot::list_logs(service.pool, "b1", 100));
    ASSERT_TRUE(kept);
    std::vector<std::string> messages;
    for (const auto& row : *kept) messages.push_back(row.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"line 24", "line 25", "line 27", "line 28",
                                                  "nul \xEF\xBF\xBD and \xEF\xBF\xBD"}));
    auto others = run_on(service.ioc, bot::list_logs(service.pool, "b2", 100));
    ASSERT_TRUE(others);
    EXPECT_EQ(others->size(), 10u);
    // Pruning again finds just the 5 allowed lines and deletes nothing.
    auto again = run_on(service.ioc, bot::prune_logs(service.pool, "b1", 5));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
}

}  // namespace
