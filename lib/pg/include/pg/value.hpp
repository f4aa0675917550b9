#pragma once
// Values crossing the wire: query parameters (text format) and the decoders that read column
// values, in text format or, for the types that have one here, in binary format.
//
// Parameters travel separately from the statement text (no quoting, no injection). Text
// parameters are sent with an unspecified type, so the server reads them as whatever the
// statement needs (text, a timestamp, json, ...); the other kinds name their type (integers of
// up to 32 bits are integer, wider ones bigint).
//
// Decoders take the column's text (absent for NULL) and return the value or a description of
// why it is not one. Supported types: std::string, bool, std::int64_t, std::int32_t,
// pg::Timestamp (timestamptz, read in any offset and converted to UTC), std::vector<std::string>
// (a one-dimensional array without NULL elements), std::vector<std::optional<std::string>>, and
// std::optional<T> of each of these for nullable columns.
//
// A query may ask for its result in binary format (Format::binary), which spares the server
// writing every value as text. The scalar types then decode from their binary form with
// `decode_binary`: text and varchar as their bytes, bool, the integers (a narrower integer column
// reads into a wider type), and timestamptz (microseconds since 2000-01-01 UTC). A value decodes
// the same in either format: the infinities and dates before the year 1 are errors in both.
// Arrays have no binary decoder: ask for text results when a query returns one.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pg {

// A UTC instant with PostgreSQL's precision.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The wire form of a query's result columns.
enum class Format { text = 0, binary = 1 };

// Type OIDs of the built-in types this layer names.
namespace oid {
inline constexpr unsigned unspecified = 0;
inline constexpr unsigned boolean = 16;
inline constexpr unsigned int8 = 20;
inline constexpr unsigned int4 = 23;
inline constexpr unsigned text = 25;
inline constexpr unsigned text_array = 1009;
inline constexpr unsigned timestamptz = 1184;
}  // namespace oid

class Param {
  public:
    Param(std::string_view v) : text_(std::string(v)) {}
    Param(const char* v) : text_(std::string(v)) {}
    Param(const std::string& v) : text_(v) {}
    Param(std::string&& v) : text_(std::move(v)) {}
    Param(std::nullptr_t) {}
    Param(std::nullopt_t) {}
    Param(bool v) : text_(v ? "t" : "f"), oid_(oid::boolean) {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Param(I v)
        : text_(std::to_string(v)), oid_(sizeof(I) <= 4 ? oid::int4 : oid::int8) {}
    Param(const std::vector<std::string>& v);
    Param(Timestamp v);
    // NULL when absent, typed as T would be.
    template <typename T>
    Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(T{})) {
        if (!v) text_.reset();
    }

    // A parameter of any other type, given in that type's text form.
    static Param typed(unsigned type_oid, std::optional<std::string> text);

    const std::optional<std::string>& text() const { return text_; }
    unsigned type_oid() const { return oid_; }

  private:
    Param() = default;
    std::optional<std::string> text_;
    unsigned oid_ = oid::unspecified;
};

// The column value as the server sent it; absent for NULL.
using Raw = std::optional<std::string_view>;

template <typename T>
struct Decoder;  // static std::expected<T, std::string> decode(Raw)

template <>
struct Decoder<std::string> {
    static std::expected<std::string, std::string> decode(Raw raw);
    static std::expected<std::string, std::string> decode_binary(Raw raw);
};
template <>
struct Decoder<bool> {
    static std::expected<bool, std::string> decode(Raw raw);
    static std::expected<bool, std::string> decode_binary(Raw raw);
};
template <>
struct Decoder<std::int64_t> {
    static std::expected<std::int64_t, std::string> decode(Raw raw);
    static std::expected<std::int64_t, std::string> decode_binary(Raw raw);
};
template <>
struct Decoder<std::int32_t> {
    static std::expected<std::int32_t, std::string> decode(Raw raw);
    static std::expected<std::int32_t, std::string> decode_binary(Raw raw);
};
template <>
struct Decoder<Timestamp> {
    static std::expected<Timestamp, std::string> decode(Raw raw);
    static std::expected<Timestamp, std::string> decode_binary(Raw raw);
};
template <>
struct Decoder<std::vector<std::string>> {
    static std::expected<std::vector<std::string>, std::string> decode(Raw raw);
};
template <>
struct Decoder<std::vector<std::optional<std::string>>> {
    static std::expected<std::vector<std::optional<std::string>>, std::string> decode(Raw raw);
};
template <typename T>
concept Decodable = requires(Raw raw) {
    { Decoder<T>::decode(raw) } -> std::same_as<std::expected<T, std::string>>;
};
template <typename T>
concept BinaryDecodable = Decodable<T> && requires(Raw raw) {
    { Decoder<T>::decode_binary(raw) } -> std::same_as<std::expected<T, std::string>>;
};

// The column value in `format`; for a type without a binary decoder, binary input is an error.
template <Decodable T>
std::expected<T, std::string> decode_as(Format format, Raw raw) {
    if (format == Format::text) return Decoder<T>::decode(raw);
    if constexpr (BinaryDecodable<T>) {
        return Decoder<T>::decode_binary(raw);
    } else {
        return std::unexpected(std::string("no binary decoder for this type; ask for text results"));
    }
}

template <typename T>
struct Decoder<std::optional<T>> {
    static std::expected<std::optional<T>, std::string> decode(Raw raw) { return lift(raw, Format::text); }
    static std::expected<std::optional<T>, std::string> decode_binary(Raw raw) {
        return lift(raw, Format::binary);
    }

  private:
    static std::expected<std::optional<T>, std::string> lift(Raw raw, Format format) {
        if (!raw) return std::optional<T>{};
        auto v = decode_as<T>(format, raw);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }
};

// The pieces behind the decoders and encoders, for tests and for callers with odd columns.

// A one-dimensional array literal ("{a,\"b c\",NULL}", optionally with "[lo:hi]=" bounds).
std::expected<std::vector<std::optional<std::string>>, std::string> parse_array(std::string_view text);
// Array literal with every element quoted, as sent for a std::vector<std::string> parameter.
std::string format_array(const std::vector<std::string>& items);
// ISO timestamps as the server writes them: "2024-05-06 07:08:09.123456+02:30"; a missing
// offset means UTC; "infinity" and BC dates are errors.
std::expected<Timestamp, std::string> parse_timestamp(std::string_view text);
// "2024-05-06 07:08:09.123456+00"
std::string format_timestamp(Timestamp t);
// timestamptz's binary form: a big-endian count of microseconds since 2000-01-01 00:00:00 UTC
// (8 bytes); the infinities and instants before the year 1 are errors, as in text.
std::expected<Timestamp, std::string> parse_binary_timestamp(std::string_view bytes);

}  // namespace pg
