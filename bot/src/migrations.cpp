/*
 * Runs the embedded SQL batches that a database has not recorded yet, on one pooled connection and
 * inside one transaction. The work sits in the lambda `body`, which takes the lock, ensures the
 * record table, reads the recorded version and then walks the array. Two error paths run side by
 * side: `body` returns a pg error so that the transaction fails, and leaves the message meant for
 * the caller in `failure`. After the transaction ends, `migrate` reports `failure` if it is set.
 */
#include "migrations.hpp"

#include <string>

namespace bot {

namespace {

// Keep the versions ascending: the loop in `migrate` applies entries in array order, and the last
// entry's version is taken as the newest one known. A database that has recorded a version skips
// its entry from then on, so editing the SQL of an applied entry does not reach that database; a
// schema change needs a new entry at the end.
constexpr Migration all[] = {
    {1, "bots and bot_logs",
     R"sql(
create table bots (
    id text primary key check (id <> ''),
    user_id text not null,
    name text not null,
    nick text not null,
    network_addr text not null,
    sasl_username text null,
    sasl_password text null,
    channels text[] not null default '{}',
    enabled boolean not null default false,
    status text not null default 'stopped',
    status_message text null,
    created_at timestamptz not null default now(),
    updated_at timestamptz not null default now()
);
create index bots_user_id on bots (user_id);
create table bot_logs (
    id bigint generated always as identity primary key,
    bot_id text not null references bots (id) on delete cascade,
    level text not null,
    message text not null,
    created_at timestamptz not null default now()
);
create index bot_logs_newest on bot_logs (bot_id, created_at desc, id desc);
)sql"},
    {2, "bot_scripts and change notifications",
     R"sql(
create table bot_scripts (
    bot_id text primary key references bots (id) on delete cascade,
    source text not null,
    updated_at timestamptz not null default now()
);
-- The payload is the bot's id. NOTIFY refuses payloads of 8000 bytes and more, which would make
-- the writer's statement fail; such an id is announced with an empty payload instead, which the
-- service takes as "read every bot again".
create function bot_changes_payload(bot_id text) returns text language sql immutable as $$
    select case when octet_length(bot_id) < 7900 then bot_id else '' end
$$;
create function bot_changes_notify() returns trigger language plpgsql as $$
declare
    old_id text;
    new_id text;
begin
    if tg_table_name = 'bots' then
        if tg_op <> 'INSERT' then old_id := old.id; end if;
        if tg_op <> 'DELETE' then new_id := new.id; end if;
    else
        if tg_op <> 'INSERT' then old_id := old.bot_id; end if;
        if tg_op <> 'DELETE' then new_id := new.bot_id; end if;
    end if;
    if old_id is not null then perform pg_notify('bot_changes', bot_changes_payload(old_id)); end if;
    if new_id is not null and new_id is distinct from old_id then
        perform pg_notify('bot_changes', bot_changes_payload(new_id));
    end if;
    return null;
end
$$;
-- Only what a running bot depends on: the service's own status writes stay silent.
create trigger bots_changed_rows after insert or delete on bots
    for each row execute function bot_changes_notify();
create trigger bots_changed_settings after update on bots
    for each row when ((old.id, old.nick, old.network_addr, old.sasl_username, old.sasl_password, old.enabled,
                        old.channels) is distinct from
                       (new.id, new.nick, new.network_addr, new.sasl_username, new.sasl_password, new.enabled,
                        new.channels))
    execute function bot_changes_notify();
create trigger bot_scripts_changed_rows after insert or delete on bot_scripts
    for each row execute function bot_changes_notify();
create trigger bot_scripts_changed_source after update on bot_scripts
    for each row when ((old.bot_id, old.source) is distinct from (new.bot_id, new.source))
    execute function bot_changes_notify();
)sql"},
};

// Any fixed number, so that only instances of this service wait for each other.
constexpr long long migration_lock = 0x626f745f6d6967;  // "bot_mig"

// `step` says what was being attempted, so a failed acquire reads "migrating the schema:
// connecting: " followed by the driver's text.
MigrationError database_error(const std::string& step, const pg::Error& e) {
    return MigrationError{MigrationError::Kind::database, "migrating the schema: " + step + ": " + e.text()};
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run of the
// program.
std::span<const Migration> migrations() { return all; }

// The pool is taken by value so that the coroutine frame holds a share of it across every
// suspension.
boost::asio::awaitable<std::expected<int, MigrationError>> migrate(std::shared_ptr<pg::Pool> pool) {
    auto lease = co_await pool->acquire();
    if (!lease) co_return std::unexpected(database_error("connecting", lease.error()));
    // A reference into the lease, which therefore has to stay in this frame until the transaction
    // is over.
    pg::Connection& conn = **lease;

    // Lives outside `body` because the pg error that `body` returns has no place for the step or
    // for the `newer_schema` kind. Each error return in `body` sets it first.
    std::optional<MigrationError> failure;
    int version = 0;
    auto body = [&](pg::Connection& c) -> pg::Task<int> {
        // The lock comes before the table is created and the version is read, so an instance that
        // had to wait decides what to apply after the other's transaction has ended. Commit or
        // rollback releases it, hence no unlock here.
        std::string lock_sql = "select pg_advisory_xact_lock(" + std::to_string(migration_lock) + ")";
        if (auto locked = co_await c.query(std::move(lock_sql)); !locked) {
            failure = database_error("taking the migration lock", locked.error());
            co_return std::unexpected(locked.error());
        }
        if (auto made = co_await c.batch("create table if not exists bot_schema_migrations ("
                                         "version integer primary key, name text not null, "
                                         "applied_at timestamptz not null default now())");
            !made) {
            failure = database_error("creating bot_schema_migrations", made.error());
            co_return std::unexpected(made.error());
        }
        // On a fresh table max() is null and coalesce turns it into 0, which is below the first
        // version, so everything is applied. The cast matches the 64-bit integer read below.
        auto current = co_await c.query("select coalesce(max(version), 0)::bigint from bot_schema_migrations");
        if (!current) {
            failure = database_error("reading the schema version", current.error());
            co_return std::unexpected(current.error());
        }
        // An aggregate without group by yields exactly one row even from an empty table, so the
        // first row is read without an emptiness check.
        auto recorded = current->begin().operator*().get<std::int64_t>(0);
        if (!recorded) {
            failure = database_error("reading the schema version", recorded.error());
            co_return std::unexpected(recorded.error());
        }
        const int known = all[std::size(all) - 1].version;
        if (*recorded > known) {
            failure = MigrationError{MigrationError::Kind::newer_schema,
                                     "database schema version " + std::to_string(*recorded) +
                                         " is newer than this program knows (" + std::to_string(known) + ")"};
            // This pg error serves to make the transaction fail; the caller gets `failure` with
            // its own kind instead.
            co_return std::unexpected(pg::make_error(pg::ErrorKind::usage, failure->message));
        }
        for (const Migration& m : all) {
            // With 1 recorded, version 1 is skipped and version 2 runs; with 2 recorded, nothing
            // runs.
            if (m.version <= *recorded) continue;
            if (auto applied = co_await c.batch(m.sql); !applied) {
                failure = database_error("applying version " + std::to_string(m.version) + " (" + m.name + ")",
                                         applied.error());
                co_return std::unexpected(applied.error());
            }
            // Written in the same transaction as the change itself, so a version is never recorded
            // without its schema, nor the reverse.
            if (auto noted = co_await c.execute("insert into bot_schema_migrations (version, name) values ($1, $2)",
                                                m.version, std::string(m.name));
                !noted) {
                failure = database_error("recording version " + std::to_string(m.version), noted.error());
                co_return std::unexpected(noted.error());
            }
        }
        // Also right when nothing had to be applied, since the recorded version then equals
        // `known`.
        co_return known;
    };
    // `body` is a named local because a coroutine lambda reads its captures from the closure
    // object, which must outlive the awaited task.
    auto result = co_await pg::in_transaction<int>(conn, body);
    if (!result) {
        // When `body` set no failure, the error came from the transaction handling around it.
        if (failure) co_return std::unexpected(*failure);
        co_return std::unexpected(database_error("committing", result.error()));
    }
    version = *result;
    co_return version;
}

}  // namespace bot
