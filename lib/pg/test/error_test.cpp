#include "pg/error.hpp"

#include <gtest/gtest.h>

#include "pg/pg.hpp"

namespace {

using pg::ErrorKind;

TEST(Error, SqlstateCodesAndClassesBecomeKinds) {
    struct Case {
        const char* sqlstate;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"23505", ErrorKind::unique_violation},
        {"23503", ErrorKind::foreign_key_violation},
        {"23502", ErrorKind::not_null_violation},
        {"23514", ErrorKind::check_violation},
        {"23P01", ErrorKind::integrity_violation},
        {"42704", ErrorKind::undefined_object},
        {"42P01", ErrorKind::undefined_object},
        {"42710", ErrorKind::duplicate_object},
        {"42P04", ErrorKind::duplicate_object},
        {"42601", ErrorKind::syntax_error},
        {"42501", ErrorKind::insufficient_privilege},
        {"42846", ErrorKind::syntax_or_access},
        {"3D000", ErrorKind::invalid_catalog},
        {"28P01", ErrorKind::invalid_authorization},
        {"25001", ErrorKind::invalid_transaction_state},
        {"22012", ErrorKind::data_exception},
        {"40001", ErrorKind::transaction_rollback},
        {"40P01", ErrorKind::transaction_rollback},
        {"55006", ErrorKind::object_in_use},
        {"57014", ErrorKind::operator_intervention},
        {"57P01", ErrorKind::operator_intervention},
        {"53300", ErrorKind::insufficient_resources},
        {"08006", ErrorKind::connection},
        {"XX000", ErrorKind::server},
        {"", ErrorKind::server},
        {"2350", ErrorKind::server},
    };
    for (const auto& c : cases) EXPECT_EQ(pg::kind_of_sqlstate(c.sqlstate), c.kind) << c.sqlstate;
}

TEST(Error, TextNamesKindMessageDetailAndSqlstate) {
    pg::Error e{ErrorKind::unique_violation, "duplicate key value violates unique constraint \"bots_pkey\"",
                "23505", "Key (id)=(b1) already exists."};
    EXPECT_EQ(e.text(),
              "unique violation: duplicate key value violates unique constraint \"bots_pkey\" (Key (id)=(b1) "
              "already "
              "exists.) (SQLSTATE 23505)");
    EXPECT_TRUE(e.from_server());
    auto local = pg::make_error(ErrorKind::pool_exhausted, "no connection became free within 5000 ms");
    EXPECT_EQ(local.text(), "pool exhausted: no connection became free within 5000 ms");
    EXPECT_FALSE(local.from_server());
}

}  // namespace
