#pragma once
// Rows returned by a query, and their typed decoding (each column in the format the query asked
// for: text unless it asked for binary).
//
//   auto result = co_await lease->query("select id, name from bots where user_id = $1", user);
//   if (!result) return std::unexpected(result.error());
//   for (const pg::Row& row : *result) {
//       auto fields = row.as<std::string, std::optional<std::string>>();  // columns in order
//       ...
//   }
//
// A Result and its Rows share one immutable buffer: they stay valid after the connection that
// produced them has gone back to the pool. Decoding failures are `decode` errors that name the
// column and the row.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pg/error.hpp"
#include "pg/value.hpp"

extern "C" {
struct pg_result;
}

namespace pg {

class Result;

class Row {
  public:
    int index() const { return row_; }
    int columns() const { return columns_; }
    // The value's bytes as sent, in the column's format; absent for NULL (and for no such column).
    Raw raw(int column) const;
    bool is_null(int column) const { return !raw(column); }
    Format format(int column) const;

    template <Decodable T>
    std::expected<T, Error> get(int column) const {
        if (column < 0 || column >= columns())
            return std::unexpected(make_error(ErrorKind::usage, "no column " + std::to_string(column)));
        auto value = decode_as<T>(format(column), raw(column));
        if (!value) return std::unexpected(decode_error(column, value.error()));
        return std::move(*value);
    }

    template <Decodable T>
    std::expected<T, Error> get(std::string_view column_name) const {
        auto column = column_index(column_name);
        if (!column) return std::unexpected(column.error());
        return get<T>(*column);
    }

    // All columns, in order; their number must match.
    template <Decodable... Ts>
    std::expected<std::tuple<Ts...>, Error> as() const {
        if (columns() != static_cast<int>(sizeof...(Ts)))
            return std::unexpected(make_error(ErrorKind::decode, "row has " + std::to_string(columns()) +
                                                                     " columns, expected " +
                                                                     std::to_string(sizeof...(Ts))));
        return as_impl<Ts...>(std::index_sequence_for<Ts...>{});
    }

  private:
    friend class Result;
    Row(std::shared_ptr<const pg_result> result, int row);
    std::expected<int, Error> column_index(std::string_view name) const;
    Error decode_error(int column, const std::string& why) const;

    template <typename... Ts, std::size_t... I>
    std::expected<std::tuple<Ts...>, Error> as_impl(std::index_sequence<I...>) const {
        std::optional<Error> failure;
        auto one = [&]<typename T>(int column, std::type_identity<T>) -> T {
            if (failure) return T{};
            auto v = get<T>(column);
            if (!v) {
                failure = std::move(v.error());
                return T{};
            }
            return std::move(*v);
        };
        std::tuple<Ts...> out{one(static_cast<int>(I), std::type_identity<Ts>{})...};
        if (failure) return std::unexpected(std::move(*failure));
        return out;
    }

    std::shared_ptr<const pg_result> result_;
    int row_ = 0;
    int columns_ = 0;  // read once: every column access checks against it
};

class Result {
  public:
    Result() = default;
    // Takes ownership of a libpq result (freed with PQclear).
    explicit Result(pg_result* result);

    int size() const;  // rows
    bool empty() const { return size() == 0; }
    int columns() const;
    std::string_view column_name(int column) const;
    // Rows changed by INSERT/UPDATE/DELETE/MERGE (and rows of SELECT/COPY); 0 for other commands.
    std::int64_t affected_rows() const;
    // The command tag, e.g. "INSERT 0 1".
    std::string_view command() const;

    Row row(int index) const { return Row(result_, index); }
    // The only row; a `decode` error when there are none or several.
    std::expected<Row, Error> one() const;
    // The row if there is one; a `decode` error when there are several.
    std::expected<std::optional<Row>, Error> at_most_one() const;

    // Every row decoded as a tuple of the columns in order.
    template <Decodable... Ts>
    std::expected<std::vector<std::tuple<Ts...>>, Error> as() const {
        std::vector<std::tuple<Ts...>> out;
        out.reserve(static_cast<std::size_t>(size()));
        for (int i = 0; i < size(); ++i) {
            auto t = row(i).template as<Ts...>();
            if (!t) return std::unexpected(std::move(t.error()));
            out.push_back(std::move(*t));
        }
        return out;
    }

    class iterator {
      public:
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const Result* r, int i) : r_(r), i_(i) {}
        Row operator*() const { return r_->row(i_); }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        iterator operator++(int) {
            auto copy = *this;
            ++i_;
            return copy;
        }
        bool operator==(const iterator& o) const { return i_ == o.i_; }

      private:
        const Result* r_ = nullptr;
        int i_ = 0;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, size()); }

  private:
    std::shared_ptr<const pg_result> result_;
};

}  // namespace pg
