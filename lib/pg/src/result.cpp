/*
 * Gives typed, bounds-checked access to a libpq result. The result is held by a shared pointer
 * that clears it when the last holder goes, and a row keeps its own share of that pointer. Raw
 * values are views into libpq's memory, so they must not outlive the last holder.
 */
#include "pg/result.hpp"

#include <libpq-fe.h>

#include <charconv>

namespace pg {

namespace {
// Some libpq calls take a non-const pointer even where they only read, and PQclear needs one to
// free the result.
PGresult* mut(const pg_result* r) {
    return const_cast<PGresult*>(r);
}
}  // namespace

// columns_ is computed from result_, because the parameter has been moved from by then. A null
// result has 0 columns, which makes each column index out of range.
Row::Row(std::shared_ptr<const pg_result> result, int row)
    : result_(std::move(result)), row_(row), columns_(result_ ? PQnfields(result_.get()) : 0) {}

Raw Row::raw(int column) const {
    // A column out of range and an SQL NULL look the same to the caller. The range test comes
    // first, so libpq is not asked about a bad index.
    if (column < 0 || column >= columns_ || PQgetisnull(result_.get(), row_, column)) return std::nullopt;
    // The length is passed explicitly because a binary value may contain zero bytes.
    return std::string_view(PQgetvalue(result_.get(), row_, column),
                            static_cast<std::size_t>(PQgetlength(result_.get(), row_, column)));
}

Format Row::format(int column) const {
    return column >= 0 && column < columns_ && PQfformat(result_.get(), column) == 1 ? Format::binary
                                                                                     : Format::text;
}

std::expected<int, Error> Row::column_index(std::string_view name) const {
    // The comparison is case-sensitive, and of several columns with the same name the first one
    // wins.
    for (int i = 0; i < columns(); ++i)
        if (name == PQfname(result_.get(), i)) return i;
    return std::unexpected(make_error(ErrorKind::usage, "no column named \"" + std::string(name) + "\""));
}

// The column must be in range, since PQfname gives null otherwise and a std::string cannot be
// built from that. Rows are counted from 0 in the message.
Error Row::decode_error(int column, const std::string& why) const {
    return make_error(ErrorKind::decode, "column \"" + std::string(PQfname(result_.get(), column)) +
                                             "\" of row " + std::to_string(row_) + ": " + why);
}

Result::Result(pg_result* result) : result_(result, [](const pg_result* r) { PQclear(mut(r)); }) {}

int Result::size() const {
    return result_ ? PQntuples(result_.get()) : 0;
}
int Result::columns() const {
    return result_ ? PQnfields(result_.get()) : 0;
}

std::string_view Result::column_name(int column) const {
    if (!result_ || column < 0 || column >= columns()) return {};
    return PQfname(result_.get(), column);
}

std::int64_t Result::affected_rows() const {
    if (!result_) return 0;
    const std::string_view text = PQcmdTuples(mut(result_.get()));
    // PQcmdTuples gives an empty string for commands without a row count. from_chars then leaves
    // `n` alone, and the answer is 0.
    std::int64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

std::string_view Result::command() const {
    return result_ ? PQcmdStatus(mut(result_.get())) : "";
}

std::expected<Row, Error> Result::one() const {
    if (size() != 1)
        return std::unexpected(
            make_error(ErrorKind::decode, "expected exactly one row, got " + std::to_string(size())));
    return row(0);
}

std::expected<std::optional<Row>, Error> Result::at_most_one() const {
    if (size() > 1)
        return std::unexpected(
            make_error(ErrorKind::decode, "expected at most one row, got " + std::to_string(size())));
    // No row is a success with an empty optional, not an error.
    if (size() == 0) return std::optional<Row>{};
    return std::optional<Row>(row(0));
}

}  // namespace pg
