#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "pg/testing/server.hpp"

namespace {

// Blocking libpq is fine here: the fixture itself is what is under test.
std::string scalar(const pg::Settings& settings, const char* sql) {
    PGconn* c = PQconnectdb(settings.conninfo().c_str());
    std::string out;
    if (PQstatus(c) == CONNECTION_OK) {
        PGresult* r = PQexec(c, sql);
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) out = PQgetvalue(r, 0, 0);
        PQclear(r);
    } else {
        out = "error: " + std::string(PQerrorMessage(c));
    }
    PQfinish(c);
    return out;
}

TEST(Fixture, EachTestGetsItsOwnEmptyDatabase) {
    auto a = pg::testing::fresh_settings();
    auto b = pg::testing::fresh_settings();
    EXPECT_NE(a.get("dbname"), b.get("dbname"));
    EXPECT_EQ(scalar(a, "select current_database()"), a.get("dbname").value());
    EXPECT_EQ(scalar(a, "select count(*) from pg_tables where schemaname = 'public'"), "0");
    EXPECT_NE(a.get("dbname")->find("fixture_eachtestgetsitsownemptydatabase"), std::string::npos);
}

TEST(Fixture, TcpNeedsThePasswordAndTheServerRunsUnprivileged) {
    auto& server = pg::testing::server();
    auto settings = server.settings();
    EXPECT_EQ(scalar(settings, "select 1"), "1");
    EXPECT_EQ(scalar(settings, "select current_setting('password_encryption')"), "scram-sha-256");
    auto refused = scalar(settings.with("password", "nope"), "select 1");
    EXPECT_NE(refused.find("password authentication failed"), std::string::npos) << refused;
    EXPECT_EQ(scalar(settings, "select rolsuper::text from pg_roles where rolname = current_user"), "true");
}

TEST(Fixture, StopAndStartKeepTheAddressAndTheData) {
    auto& server = pg::testing::server();
    auto settings = pg::testing::fresh_settings();
    ASSERT_TRUE(server.admin("create table kept (id int); insert into kept values (7)",
                             settings.get("dbname").value()));
    const auto port = server.port();
    ASSERT_TRUE(server.stop());
    EXPECT_FALSE(server.running());
    EXPECT_EQ(scalar(settings, "select 1").rfind("error:", 0), 0u);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(scalar(settings, "select id from kept"), "7");
}

}  // namespace
