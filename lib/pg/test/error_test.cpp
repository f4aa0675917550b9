#include "pg/error.hpp"

#include <gtest/gtest.h>

#include "pg/settings.hpp"

namespace {

using pg::ErrorKind;

TEST(Error, SqlstateCodesAndClassesBecomeKinds) {
    struct Case {
        const char* sqlstate;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"23505", ErrorKind::unique_violation},   {"23503", ErrorKind::foreign_key_violation},
        {"23502", ErrorKind::not_null_violation}, {"23514", ErrorKind::check_violation},
        {"23P01", ErrorKind::integrity_violation}, {"42704", ErrorKind::undefined_object},
        {"42P01", ErrorKind::undefined_object},   {"42710", ErrorKind::duplicate_object},
        {"42P04", ErrorKind::duplicate_object},   {"42601", ErrorKind::syntax_error},
        {"42501", ErrorKind::insufficient_privilege}, {"42846", ErrorKind::syntax_or_access},
        {"3D000", ErrorKind::invalid_catalog},    {"28P01", ErrorKind::invalid_authorization},
        {"25001", ErrorKind::invalid_transaction_state}, {"22012", ErrorKind::data_exception},
        {"40001", ErrorKind::transaction_rollback}, {"40P01", ErrorKind::transaction_rollback},
        {"55006", ErrorKind::object_in_use},      {"57014", ErrorKind::operator_intervention},
        {"57P01", ErrorKind::operator_intervention}, {"53300", ErrorKind::insufficient_resources},
        {"08006", ErrorKind::connection},         {"XX000", ErrorKind::server},
        {"", ErrorKind::server},                  {"2350", ErrorKind::server},
    };
    for (const auto& c : cases) EXPECT_EQ(pg::kind_of_sqlstate(c.sqlstate), c.kind) << c.sqlstate;
}

TEST(Error, TextNamesKindMessageDetailAndSqlstate) {
    pg::Error e{ErrorKind::unique_violation, "duplicate key value violates unique constraint \"bots_pkey\"", "23505",
                "Key (id)=(b1) already exists."};
    EXPECT_EQ(e.text(),
              "unique violation: duplicate key value violates unique constraint \"bots_pkey\" (Key (id)=(b1) already "
              "exists.) (SQLSTATE 23505)");
    EXPECT_TRUE(e.from_server());
    auto local = pg::make_error(ErrorKind::pool_exhausted, "no connection became free within 5000 ms");
    EXPECT_EQ(local.text(), "pool exhausted: no connection became free within 5000 ms");
    EXPECT_FALSE(local.from_server());
}

TEST(Settings, ParsesConninfoAndUrisAndHidesThePassword) {
    struct Case {
        const char* name;
        std::string_view input;
        std::vector<std::pair<std::string, std::string>> keywords;
    };
    const Case cases[] = {
        {"keywords", "host=db port=5433 user=op password='p w\\'x' dbname=tenants sslmode=require",
         {{"host", "db"}, {"port", "5433"}, {"user", "op"}, {"password", "p w'x"}, {"dbname", "tenants"},
          {"sslmode", "require"}}},
        {"uri", "postgresql://op:s%40cret@db.example:6432/bots?sslmode=disable",
         {{"host", "db.example"}, {"port", "6432"}, {"user", "op"}, {"password", "s@cret"}, {"dbname", "bots"},
          {"sslmode", "disable"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = pg::Settings::parse(c.input);
        ASSERT_TRUE(s) << s.error().text();
        for (const auto& [key, value] : c.keywords) EXPECT_EQ(s->get(key), value) << key;
        EXPECT_EQ(s->redacted().find(s->get("password").value()), std::string::npos) << s->redacted();
        EXPECT_NE(s->redacted().find("password='********'"), std::string::npos);
        // The quoted form is read back to the same keywords.
        auto again = pg::Settings::parse(s->conninfo());
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(again->keywords(), s->keywords());
    }
}

TEST(Settings, BadInputIsAUsageErrorThatDoesNotEchoSecrets) {
    const std::string_view bad[] = {"host=db bogus_keyword=1", "host='unterminated", "postgresql://u:pa%zzss@h/db"};
    for (auto input : bad) {
        auto s = pg::Settings::parse(input);
        ASSERT_FALSE(s) << input;
        EXPECT_EQ(s.error().kind, ErrorKind::usage);
        EXPECT_EQ(s.error().text().find("pa%zz"), std::string::npos) << s.error().text();
        EXPECT_EQ(s.error().text().find("zzss"), std::string::npos) << s.error().text();
    }
}

TEST(Settings, FromParamsAndOverrides) {
    pg::ConnectParams p;
    p.host = "10.0.0.1";
    p.port = 5432;
    p.user = "operator";
    p.password = "pw";
    p.dbname = "postgres";
    auto s = pg::Settings::from(p);
    EXPECT_EQ(s.get("sslmode"), std::nullopt);
    EXPECT_EQ(s.get("port"), "5432");
    auto t = s.with("dbname", "other").with("password", "");
    EXPECT_EQ(t.get("dbname"), "other");
    EXPECT_EQ(t.get("password"), std::nullopt);
    EXPECT_EQ(s.get("dbname"), "postgres");
}

}  // namespace
