#include "db.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pg/connection.hpp"
#include "pg/testing/server.hpp"
#include "run_sync.hpp"

namespace {

using bouncer::db::Deprovisioned;
using testing_support::run_sync;

class TenantDb : public ::testing::Test {
protected:
    boost::asio::io_context io;
    std::unique_ptr<pg::Connection> admin;

    void SetUp() override {
        auto c = run_sync(io, pg::Connection::connect(io.get_executor(), pg::testing::server().settings(),
                                                      std::chrono::seconds(30)));
        ASSERT_TRUE(c) << c.error().text();
        admin = std::move(*c);
    }

    std::expected<void, bouncer::db::Error> provision(const std::string& name, const std::string& ns,
                                                      const std::string& password) {
        return run_sync(io, bouncer::db::provision_tenant_db(*admin, name, ns, password));
    }
    std::expected<Deprovisioned, bouncer::db::Error> deprovision(const std::string& name, const std::string& ns) {
        return run_sync(io, bouncer::db::deprovision_tenant_db(*admin, name, ns));
    }

    // Logs in as the tenant over TCP, as the bouncer would.
    std::expected<std::unique_ptr<pg::Connection>, pg::Error> login(const std::string& name,
                                                                    const std::string& password) {
        const auto id = bouncer::db::tenant_identifier(name);
        pg::ConnectParams p;
        p.host = pg::testing::server().host();
        p.port = pg::testing::server().port();
        p.user = id;
        p.password = password;
        p.dbname = id;
        return run_sync(io, pg::Connection::connect(io.get_executor(), pg::Settings::from(p),
                                                    std::chrono::seconds(30)));
    }

    std::optional<std::string> scalar(const std::string& sql, const std::string& param) {
        auto r = run_sync(io, admin->query(sql, param));
        EXPECT_TRUE(r) << r.error().text();
        if (!r || r->empty()) return std::nullopt;
        return r->row(0).get<std::optional<std::string>>(0).value_or(std::nullopt);
    }
    bool role_exists(const std::string& name) {
        return scalar("SELECT rolname::text FROM pg_roles WHERE rolname = $1", bouncer::db::tenant_identifier(name))
            .has_value();
    }
    bool database_exists(const std::string& name) {
        return scalar("SELECT datname::text FROM pg_database WHERE datname = $1", bouncer::db::tenant_identifier(name))
            .has_value();
    }
};

TEST_F(TenantDb, ProvisionCreatesARoleThatAcceptsThePasswordAndIsRepeatable) {
    const std::string pw = bouncer::db::generate_password();
    ASSERT_TRUE(provision("first", "tenant-a", pw));
    EXPECT_TRUE(role_exists("first"));
    EXPECT_TRUE(database_exists("first"));
    auto tenant = login("first", pw);
    ASSERT_TRUE(tenant) << tenant.error().text();
    // The tenant owns its database: it can make tables in it (soju runs its migrations).
    auto made = run_sync(io, (*tenant)->batch("CREATE TABLE t (x int); DROP TABLE t"));
    EXPECT_TRUE(made) << made.error().text();
    tenant->reset();

    // Every reconcile provisions again: existing role and database are fine.
    ASSERT_TRUE(provision("first", "tenant-a", pw));
    EXPECT_TRUE(login("first", pw));

    // A new password (the Secret was deleted by hand) replaces the old one.
    const std::string next = bouncer::db::generate_password();
    auto again = provision("first", "tenant-a", next);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_TRUE(login("first", next));
    EXPECT_FALSE(login("first", pw));
    EXPECT_EQ(scalar("SELECT shobj_description(oid, 'pg_authid') FROM pg_roles WHERE rolname = $1", "soju_first"),
              "irc.hosting.dev/namespace=tenant-a");
}

TEST_F(TenantDb, NamesWithDashesAndOfSixtyThreeCharacters) {
    const std::string names[] = {"with-dashes-in-it", std::string(63, 'z'), "x" + std::string(61, '-') + "y"};
    for (const auto& name : names) {
        const std::string pw = bouncer::db::generate_password();
        auto done = provision(name, "ns", pw);
        ASSERT_TRUE(done) << name << ": " << done.error().text;
        EXPECT_LE(bouncer::db::tenant_identifier(name).size(), 63u);
        EXPECT_TRUE(login(name, pw)) << name;
        auto gone = deprovision(name, "ns");
        ASSERT_TRUE(gone) << name << ": " << gone.error().text;
        EXPECT_FALSE(role_exists(name)) << name;
        EXPECT_FALSE(database_exists(name)) << name;
    }
}

TEST_F(TenantDb, ATenantOfAnotherNamespaceIsNeitherChangedNorDropped) {
    const std::string pw = bouncer::db::generate_password();
    ASSERT_TRUE(provision("shared-name", "tenant-a", pw));

    auto refused = provision("shared-name", "tenant-b", bouncer::db::generate_password());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "tenant role soju_shared-name belongs to namespace tenant-a, not tenant-b");
    EXPECT_TRUE(login("shared-name", pw)) << "the owner's password must be untouched";

    auto other = deprovision("shared-name", "tenant-b");
    ASSERT_TRUE(other) << other.error().text;
    EXPECT_EQ(*other, Deprovisioned::belongs_elsewhere);
    EXPECT_TRUE(database_exists("shared-name"));
    EXPECT_TRUE(login("shared-name", pw));

    auto owner = deprovision("shared-name", "tenant-a");
    ASSERT_TRUE(owner) << owner.error().text;
    EXPECT_EQ(*owner, Deprovisioned::dropped);
    EXPECT_FALSE(role_exists("shared-name"));
    EXPECT_FALSE(database_exists("shared-name"));
}

TEST_F(TenantDb, ATenantWithoutARecordIsTakenOver) {
    ASSERT_TRUE(pg::testing::server().admin("CREATE ROLE \"soju_legacy\" LOGIN PASSWORD 'old'"));
    ASSERT_TRUE(pg::testing::server().admin("CREATE DATABASE \"soju_legacy\" OWNER \"soju_legacy\""));
    const std::string pw = bouncer::db::generate_password();
    auto done = provision("legacy", "tenant-c", pw);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_TRUE(login("legacy", pw));
    EXPECT_EQ(scalar("SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = $1",
                     "soju_legacy"),
              "irc.hosting.dev/namespace=tenant-c");
    EXPECT_FALSE(provision("legacy", "tenant-d", pw));
}

TEST_F(TenantDb, DeprovisionEndsOpenSessionsAndSucceedsWhenNothingIsLeft) {
    const std::string pw = bouncer::db::generate_password();
    ASSERT_TRUE(provision("busy", "ns", pw));
    auto session = login("busy", pw);
    ASSERT_TRUE(session) << session.error().text();

    auto gone = deprovision("busy", "ns");
    ASSERT_TRUE(gone) << gone.error().text;
    EXPECT_EQ(*gone, Deprovisioned::dropped);
    EXPECT_FALSE(database_exists("busy"));
    EXPECT_FALSE(role_exists("busy"));
    EXPECT_FALSE(run_sync(io, (*session)->ping())) << "the open session must have been ended";

    // Again, and for a tenant that never existed.
    EXPECT_TRUE(deprovision("busy", "ns"));
    EXPECT_TRUE(deprovision("never-provisioned", "ns"));
}

TEST_F(TenantDb, TheClearPasswordNeverReachesTheServer) {
    ASSERT_TRUE(pg::testing::server().admin("ALTER SYSTEM SET log_statement = 'all'"));
    ASSERT_TRUE(pg::testing::server().admin("SELECT pg_reload_conf()"));
    const std::string pw = bouncer::db::generate_password();
    ASSERT_TRUE(provision("logged", "ns", pw));
    ASSERT_TRUE(provision("logged", "ns", pw));
    ASSERT_TRUE(pg::testing::server().admin("ALTER SYSTEM RESET log_statement"));
    ASSERT_TRUE(pg::testing::server().admin("SELECT pg_reload_conf()"));
    std::ifstream in(pg::testing::server().folder() / "server.log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("soju_logged"), std::string::npos) << "statements were not logged";
    EXPECT_EQ(log.str().find(pw), std::string::npos);
    EXPECT_NE(log.str().find("SCRAM-SHA-256$"), std::string::npos);
    EXPECT_TRUE(login("logged", pw));
}

// The role accepts whatever password the last provisioning gave it: a new one, a non-ASCII one
// (whose verifier libpq makes, after SASLprep), a password set again after another, and after a
// change made by hand on the server.
TEST_F(TenantDb, TheRoleAcceptsTheLastPasswordItWasGiven) {
    const std::string first = bouncer::db::generate_password();
    const std::string second = bouncer::db::generate_password();
    const struct {
        const char* step;
        std::string password;
        std::string refused;
    } steps[] = {
        {"new", first, second},
        {"another", second, first},
        {"back to the first", first, second},
        {"non-ASCII", "p\u00e4ssw\u00f6rd \u2163", first},
        {"ASCII with spaces and quotes", "a b'c\"d\\e", "p\u00e4ssw\u00f6rd \u2163"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        ASSERT_TRUE(provision("again", "ns", s.password));
        EXPECT_TRUE(login("again", s.password));
        EXPECT_FALSE(login("again", s.refused));
    }
    ASSERT_TRUE(pg::testing::server().admin("ALTER ROLE soju_again PASSWORD 'changed by hand'"));
    ASSERT_TRUE(provision("again", "ns", first));
    EXPECT_TRUE(login("again", first));
    EXPECT_FALSE(login("again", "changed by hand"));

    // A tenant dropped and made again under the same name gets the password it is given now.
    ASSERT_TRUE(deprovision("again", "ns"));
    ASSERT_TRUE(provision("again", "ns", second));
    EXPECT_TRUE(login("again", second));
    EXPECT_FALSE(login("again", first));
}

TEST_F(TenantDb, ServerDownIsAnErrorWithText) {
    auto& server = pg::testing::server();
    ASSERT_TRUE(server.stop());
    auto failed = deprovision("down", "ns");
    ASSERT_TRUE(server.start());
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().text.empty());
}

}  // namespace
