// The statements of the tenant database's life. Identifiers and literals are quoted by libpq
// for this session; the only run-time parameters go as query parameters.

#include <array>
#include <tuple>

#include <openssl/rand.h>

#include "db.hpp"
#include "pg/connection.hpp"
#include "scram.hpp"
#include "scram_batcher.hpp"

namespace bouncer::db {

namespace {

// Every step of both operations can fail, so their coroutines share this one result shape.
template <typename T>
using Task = boost::asio::awaitable<std::expected<T, Error>>;

// Only the text survives this conversion. A caller that depends on the error's kind, as the
// NOLOGIN step does, must test it first.
Error from_pg(const pg::Error& e) { return Error{e.text()}; }

// Fails when `comment` records a namespace other than `ns`.
std::expected<void, Error> check_owner(std::string_view what, std::string_view identifier,
                                       const std::optional<std::string>& comment, std::string_view ns) {
    // No comment at all passes, which lets a role or database that does not exist yet, or has no
    // record, go on to be provisioned.
    if (!comment) return {};
    auto owner = parse_owner_record(*comment);
    // A comment that does not parse as an owner record passes too. records() is false for it, so
    // provisioning then overwrites it with a real record.
    if (!owner || *owner == ns) return {};
    return std::unexpected(Error{"tenant " + std::string(what) + " " + std::string(identifier) +
                                 " belongs to namespace " + *owner + ", not " + std::string(ns)});
}

// Stricter than check_owner: an absent or unreadable record counts as false here. Provisioning
// uses this to decide whether the COMMENT statement still has to be sent.
bool records(const std::optional<std::string>& comment, std::string_view ns) {
    if (!comment) return false;
    auto owner = parse_owner_record(*comment);
    return owner && *owner == ns;
}

// The verifier that sets `password` for `role`: the one made for the same password before, or a
// new one with a fresh salt, stretched together with those of other passes.
Task<std::string> role_verifier(const pg::Connection& client, const std::string& role, std::string_view password) {
    auto& memo = scram::memo();
    // A hit returns before a salt is drawn or the worker awaited, so repeated passes with an
    // unchanged password cost no stretching.
    if (auto known = memo.find(role, password)) co_return std::move(*known);
    std::array<unsigned char, scram::SALT_BYTES> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        co_return std::unexpected(Error{"no random salt"});
    scram::Made made = co_await scram::make_verifier(password, salt);
    // Without a verifier from the batcher, the connection makes one itself. That call is not
    // awaited, so it occupies the calling thread until it returns.
    if (!made.verifier) {
        auto by_libpq = client.encrypt_password(password, role);
        if (!by_libpq) co_return std::unexpected(from_pg(by_libpq.error()));
        made.verifier = std::move(*by_libpq);
    }
    // Stored before the role statement has run. If that statement fails, a later pass can find
    // this verifier and send it again.
    memo.remember(role, password, *made.verifier);
    co_return std::move(*made.verifier);
}

}  // namespace

// The statements run one by one with no transaction around them, so a failure leaves the earlier
// ones in effect. A repeated call reads what exists and carries on from there.
Task<void> provision_tenant_db(pg::Connection& client, std::string_view bouncer_name, std::string_view ns,
                               std::string_view password) {
    const std::string id = tenant_identifier(bouncer_name);
    // Role and database statements take no query parameters, so their names and literals are
    // quoted into the text. The catalog lookups take the raw id as $1; the quoted form would match
    // nothing there.
    auto quoted = client.quote_identifier(id);
    if (!quoted) co_return std::unexpected(from_pg(quoted.error()));
    auto record = client.quote_literal(owner_record(ns));
    if (!record) co_return std::unexpected(from_pg(record.error()));

    // 1. The role and its record.
    auto role = co_await client.query(
        "SELECT r.rolname IS NOT NULL, shobj_description(r.oid, 'pg_authid') "
        "FROM (VALUES (1)) AS one (x) LEFT JOIN pg_roles r ON r.rolname = $1",
        id);
    if (!role) co_return std::unexpected(from_pg(role.error()));
    // The one-row VALUES on the left of the join yields a row even when the role is missing: the
    // flag is then false and the comment null.
    auto role_row = role->one();
    if (!role_row) co_return std::unexpected(from_pg(role_row.error()));
    auto role_fields = role_row->as<bool, std::optional<std::string>>();
    if (!role_fields) co_return std::unexpected(from_pg(role_fields.error()));
    auto [role_exists, role_comment] = *role_fields;
    // Has to precede the role statement, since ALTER ROLE would otherwise reset the password of
    // another namespace's role.
    if (auto owned = check_owner("role", id, role_comment, ns); !owned) co_return std::unexpected(owned.error());

    // 2. The role statement, with the password as a verifier.
    auto verifier = co_await role_verifier(client, id, password);
    if (!verifier) co_return std::unexpected(verifier.error());
    auto verifier_literal = client.quote_literal(*verifier);
    if (!verifier_literal) co_return std::unexpected(from_pg(verifier_literal.error()));
    // Both verbs take the same options. Stating LOGIN for an existing role also undoes the NOLOGIN
    // left by a deprovisioning that stopped halfway.
    std::string role_sql = std::string(role_exists ? "ALTER ROLE " : "CREATE ROLE ") + *quoted +
                           " WITH LOGIN PASSWORD " + *verifier_literal;
    if (auto done = co_await client.batch(std::move(role_sql)); !done) co_return std::unexpected(from_pg(done.error()));
    // role_comment was read before the role statement, so a role just created has null here and
    // gets its record, while one already recorded for this namespace costs no extra statement.
    if (!records(role_comment, ns)) {
        if (auto done = co_await client.batch("COMMENT ON ROLE " + *quoted + " IS " + *record); !done)
            co_return std::unexpected(from_pg(done.error()));
    }

    // 3. The database and its record.
    auto database = co_await client.query(
        "SELECT d.datname IS NOT NULL, shobj_description(d.oid, 'pg_database') "
        "FROM (VALUES (1)) AS one (x) LEFT JOIN pg_database d ON d.datname = $1",
        id);
    if (!database) co_return std::unexpected(from_pg(database.error()));
    auto db_row = database->one();
    if (!db_row) co_return std::unexpected(from_pg(db_row.error()));
    auto db_fields = db_row->as<bool, std::optional<std::string>>();
    if (!db_fields) co_return std::unexpected(from_pg(db_fields.error()));
    auto [db_exists, db_comment] = *db_fields;
    if (auto owned = check_owner("database", id, db_comment, ns); !owned) co_return std::unexpected(owned.error());

    // 4. The database statement, alone in its batch: CREATE DATABASE refuses a transaction block.
    if (!db_exists) {
        // The owner named here is the role from step 2, which therefore has to exist by now.
        if (auto done = co_await client.batch("CREATE DATABASE " + *quoted + " OWNER " + *quoted); !done)
            co_return std::unexpected(from_pg(done.error()));
    }
    // If this COMMENT fails after CREATE DATABASE, the next call finds the database with a null
    // comment, skips the creation and writes the record.
    if (!records(db_comment, ns)) {
        if (auto done = co_await client.batch("COMMENT ON DATABASE " + *quoted + " IS " + *record); !done)
            co_return std::unexpected(from_pg(done.error()));
    }
    co_return std::expected<void, Error>{};
}

// Can be repeated after a partial failure: if the database went but DROP ROLE failed, the next
// call reads a null database comment, passes the owner check and drops the role.
Task<Deprovisioned> deprovision_tenant_db(pg::Connection& client, std::string_view bouncer_name,
                                          std::string_view ns) {
    const std::string id = tenant_identifier(bouncer_name);
    auto quoted = client.quote_identifier(id);
    if (!quoted) co_return std::unexpected(from_pg(quoted.error()));

    auto found = co_await client.query(
        "SELECT r.rolname IS NOT NULL, shobj_description(r.oid, 'pg_authid'), "
        "shobj_description(d.oid, 'pg_database') "
        "FROM (VALUES (1)) AS one (x) LEFT JOIN pg_roles r ON r.rolname = $1 "
        "LEFT JOIN pg_database d ON d.datname = $1",
        id);
    if (!found) co_return std::unexpected(from_pg(found.error()));
    // Again one row whatever exists. Whether the database exists is not selected, because its DROP
    // has IF EXISTS.
    auto row = found->one();
    if (!row) co_return std::unexpected(from_pg(row.error()));
    auto fields = row->as<bool, std::optional<std::string>, std::optional<std::string>>();
    if (!fields) co_return std::unexpected(from_pg(fields.error()));
    auto [role_exists, role_comment, db_comment] = *fields;
    // One foreign record is enough to stop: with the role recorded for "a" and no record on the
    // database, a call for "b" ends here. The error texts are discarded because this is a normal
    // outcome.
    if (!check_owner("role", id, role_comment, ns) || !check_owner("database", id, db_comment, ns))
        co_return Deprovisioned::belongs_elsewhere;

    // The bouncer's pods run until the cluster collects them: keep them from logging in again
    // before their open sessions are ended.
    if (role_exists) {
        auto done = co_await client.batch("ALTER ROLE " + *quoted + " NOLOGIN");
        // The role may vanish between the lookup and this statement; that already is the wanted
        // state, so only other failures end the call.
        if (!done && done.error().kind != pg::ErrorKind::undefined_object)
            co_return std::unexpected(from_pg(done.error()));
    }
    // The database goes before the role, since PostgreSQL refuses to drop a role that still owns
    // one. It has a batch to itself because DROP DATABASE cannot run inside a transaction block.
    if (auto done = co_await client.batch("DROP DATABASE IF EXISTS " + *quoted + " WITH (FORCE)"); !done)
        co_return std::unexpected(from_pg(done.error()));
    if (auto done = co_await client.batch("DROP ROLE IF EXISTS " + *quoted); !done)
        co_return std::unexpected(from_pg(done.error()));
    // Reached only when both drops succeeded. A later bouncer with the same identifier then gets a
    // verifier with a fresh salt.
    scram::memo().forget(id);
    co_return Deprovisioned::dropped;
}

}  // namespace bouncer::db
