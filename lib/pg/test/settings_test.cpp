#include "pg/settings.hpp"

#include <gtest/gtest.h>

namespace {

using pg::ErrorKind;

TEST(Settings, ParsesConninfoAndUrisAndHidesThePassword) {
    struct Case {
        const char* name;
        std::string_view input;
        std::vector<std::pair<std::string, std::string>> keywords;
    };
    const Case cases[] = {
        {"keywords",
         "host=db port=5433 user=op password='p w\\'x' dbname=tenants sslmode=require",
         {{"host", "db"},
          {"port", "5433"},
          {"user", "op"},
          {"password", "p w'x"},
          {"dbname", "tenants"},
          {"sslmode", "require"}}},
        {"uri",
         "postgresql://op:s%40cret@db.example:6432/bots?sslmode=disable",
         {{"host", "db.example"},
          {"port", "6432"},
          {"user", "op"},
          {"password", "s@cret"},
          {"dbname", "bots"},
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
    const std::string_view bad[] = {"host=db bogus_keyword=1", "host='unterminated",
                                    "postgresql://u:pa%zzss@h/db"};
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
