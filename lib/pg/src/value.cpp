/*
 * Converts values between C++ and PostgreSQL's text and binary forms. Decoders first turn NULL
 * into an error, then pass the bytes to a shared reader for integers, arrays or timestamps; bad
 * input comes back as a message, not as an exception. Parameters go the other way, as text tagged
 * with a type oid. Timestamp text is first tried against the one shape a UTC session writes and
 * then given to a slower general reader. Text and binary timestamps alike end up as microseconds
 * in UTC.
 */
#include "pg/value.hpp"

#include <charconv>
#include <cstdio>
#include <limits>

namespace pg {

namespace {

// Caps what an error message quotes: of a 70-byte value the first 64 bytes are shown, followed by
// "..." inside the quotes.
std::string show(std::string_view text) {
    constexpr std::size_t limit = 64;
    std::string out = "\"";
    out += text.substr(0, limit);
    if (text.size() > limit) out += "...";
    out += '"';
    return out;
}

// The returned view still points into the caller's bytes; nothing is copied.
std::expected<std::string_view, std::string> not_null(Raw raw) {
    if (!raw) return std::unexpected(std::string("unexpected NULL"));
    return *raw;
}

template <typename I>
std::expected<I, std::string> parse_integer(Raw raw, const char* what) {
    auto text = not_null(raw);
    if (!text) return std::unexpected(text.error());
    I value{};
    const char* first = text->data();
    const char* last = first + text->size();
    auto [end, ec] = std::from_chars(first, last, value);
    // The number must fill the whole text. "12x" stops at the x, so `end` is not `last`;
    // "99999999999" read as 32 bits sets `ec` to out of range; a leading space or plus sign is
    // refused by from_chars.
    if (ec != std::errc{} || end != last || first == last)
        return std::unexpected(std::string("not ") + what + ": " + show(*text));
    return value;
}

// A fixed set of characters, so the program's locale has no influence on array parsing.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folds ASCII letters only, which is enough for the one word it is compared with, NULL.
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// Reads exactly `n` digits at `pos` (n == 0: one or more).
bool digits(std::string_view s, std::size_t& pos, std::size_t n, long long& out) {
    std::size_t start = pos;
    out = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && (n == 0 || pos - start < n)) {
        out = out * 10 + (s[pos] - '0');
        ++pos;
        // More than 12 digits are refused, which keeps `out` far from overflowing. On failure
        // `pos` and `out` have already moved, so callers must give up and not try another reading
        // from there.
        if (pos - start > 12) return false;
    }
    // With n == 2, "7:" yields one digit and fails, while "123" stops after "12" and leaves the 3
    // for the caller's next check.
    return n == 0 ? pos > start : pos - start == n;
}

// A big-endian signed integer of 2, 4 or 8 bytes, read into I when it fits I's width.
template <typename I>
std::expected<I, std::string> parse_binary_integer(Raw raw, const char* what) {
    auto bytes = not_null(raw);
    if (!bytes) return std::unexpected(bytes.error());
    const std::size_t n = bytes->size();
    // A narrower value is widened, so 2 bytes may be read into a 32-bit integer. A wider one is
    // refused by its size alone: 8 bytes holding the number 5 do not go into 32 bits.
    if ((n != 2 && n != 4 && n != 8) || n > sizeof(I))
        return std::unexpected(std::string("not ") + what + ": " + std::to_string(n) + " bytes in binary");
    std::uint64_t bits = 0;
    // The cast to unsigned char matters where char is signed: a byte such as 0xFE would otherwise
    // widen to a negative number and set all the higher bits.
    for (const char c : *bytes) bits = (bits << 8) | static_cast<unsigned char>(c);
    // Sign-extend from the value's own width.
    const unsigned unused = static_cast<unsigned>(64 - 8 * n);
    return static_cast<I>(static_cast<std::int64_t>(bits << unused) >> unused);
}

}  // namespace

// The value travels as text in both constructors, and the oid names the type that text stands for.
Param::Param(const std::vector<std::string>& v) : text_(format_array(v)), oid_(oid::text_array) {}
Param::Param(Timestamp v) : text_(format_timestamp(v)), oid_(oid::timestamptz) {}

// The text is stored as given; nothing here checks that it suits the type.
Param Param::typed(unsigned type_oid, std::optional<std::string> text) {
    Param p;
    p.text_ = std::move(text);
    p.oid_ = type_oid;
    return p;
}

std::expected<std::string, std::string> Decoder<std::string>::decode(Raw raw) {
    auto text = not_null(raw);
    if (!text) return std::unexpected(text.error());
    return std::string(*text);
}

std::expected<bool, std::string> Decoder<bool>::decode(Raw raw) {
    auto text = not_null(raw);
    if (!text) return std::unexpected(text.error());
    // The server writes booleans as a single letter, so "true" and "1" are errors here.
    if (*text == "t") return true;
    if (*text == "f") return false;
    return std::unexpected("not a boolean: " + show(*text));
}

std::expected<std::int64_t, std::string> Decoder<std::int64_t>::decode(Raw raw) {
    return parse_integer<std::int64_t>(raw, "a bigint");
}

std::expected<std::int32_t, std::string> Decoder<std::int32_t>::decode(Raw raw) {
    return parse_integer<std::int32_t>(raw, "an integer");
}

std::expected<Timestamp, std::string> Decoder<Timestamp>::decode(Raw raw) {
    auto text = not_null(raw);
    if (!text) return std::unexpected(text.error());
    return parse_timestamp(*text);
}

std::expected<std::string, std::string> Decoder<std::string>::decode_binary(Raw raw) {
    return decode(raw);  // text's binary form is its bytes
}

std::expected<bool, std::string> Decoder<bool>::decode_binary(Raw raw) {
    auto bytes = not_null(raw);
    if (!bytes) return std::unexpected(bytes.error());
    // The cast keeps a byte like 0xFF from reading as -1, which would slip past the comparison
    // where char is signed.
    if (bytes->size() != 1 || static_cast<unsigned char>((*bytes)[0]) > 1)
        return std::unexpected(std::string("not a boolean in binary"));
    return (*bytes)[0] == 1;
}

std::expected<std::int64_t, std::string> Decoder<std::int64_t>::decode_binary(Raw raw) {
    return parse_binary_integer<std::int64_t>(raw, "a bigint");
}

std::expected<std::int32_t, std::string> Decoder<std::int32_t>::decode_binary(Raw raw) {
    return parse_binary_integer<std::int32_t>(raw, "an integer");
}

std::expected<Timestamp, std::string> Decoder<Timestamp>::decode_binary(Raw raw) {
    auto bytes = not_null(raw);
    if (!bytes) return std::unexpected(bytes.error());
    return parse_binary_timestamp(*bytes);
}

std::expected<std::vector<std::optional<std::string>>, std::string>
Decoder<std::vector<std::optional<std::string>>>::decode(Raw raw) {
    auto text = not_null(raw);
    if (!text) return std::unexpected(text.error());
    return parse_array(*text);
}

// Builds on the decoder that allows NULL elements and then refuses them, since a plain string has
// no way to show one.
std::expected<std::vector<std::string>, std::string> Decoder<std::vector<std::string>>::decode(Raw raw) {
    auto items = Decoder<std::vector<std::optional<std::string>>>::decode(raw);
    if (!items) return std::unexpected(std::move(items.error()));
    std::vector<std::string> out;
    out.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        // Positions are reported from 1, as PostgreSQL numbers array elements by default.
        if (!(*items)[i]) return std::unexpected("array element " + std::to_string(i + 1) + " is NULL");
        out.push_back(std::move(*(*items)[i]));
    }
    return out;
}

// Reads the array in one pass, with `pos` at the next unread character, and stops at the first
// error. For example {a,"b c",NULL} gives "a", "b c" and an empty optional. Nested arrays are
// refused.
std::expected<std::vector<std::optional<std::string>>, std::string> parse_array(std::string_view s) {
    auto fail = [&](const std::string& why) {
        return std::unexpected("not a one-dimensional array (" + why + "): " + show(s));
    };
    std::size_t pos = 0;
    auto skip_space = [&] {
        while (pos < s.size() && is_space(s[pos])) ++pos;
    };
    skip_space();
    // Bounds decoration, written by the server when the lower bound is not 1: "[0:2]={...}".
    if (pos < s.size() && s[pos] == '[') {
        // The bounds are skipped, not kept: "[0:2]={a,b,c}" gives the same three items as
        // "{a,b,c}". Several bracket pairs get through here, but the nested brace that follows
        // them is refused below.
        while (pos < s.size() && s[pos] == '[') {
            const auto close = s.find(']', pos);
            if (close == std::string_view::npos) return fail("unterminated bounds");
            pos = close + 1;
        }
        if (pos >= s.size() || s[pos] != '=') return fail("bounds without '='");
        ++pos;
        skip_space();
    }
    if (pos >= s.size() || s[pos] != '{') return fail("no opening brace");
    ++pos;
    std::vector<std::optional<std::string>> items;
    skip_space();
    // "{}" is handled apart because the loop expects at least one element and would report an
    // empty one.
    if (pos < s.size() && s[pos] == '}') {
        ++pos;
    } else {
        for (;;) {
            skip_space();
            if (pos >= s.size()) return fail("unterminated");
            std::string item;
            bool quoted = false;
            bool escaped_any = false;
            if (s[pos] == '{') return fail("nested array");
            if (s[pos] == '"') {
                quoted = true;
                ++pos;
                for (;;) {
                    if (pos >= s.size()) return fail("unterminated quoted element");
                    char c = s[pos++];
                    if (c == '"') break;
                    if (c == '\\') {
                        if (pos >= s.size()) return fail("unterminated escape");
                        c = s[pos++];
                    }
                    item += c;
                }
                skip_space();
            } else {
                // For "a b  ," the item grows to "a b  " while `keep` stops at 3, so the inner
                // space survives and the trailing ones are cut. An escaped space counts as content
                // and moves `keep` past itself.
                std::size_t keep = 0;  // length without trailing unescaped white space
                while (pos < s.size() && s[pos] != ',' && s[pos] != '}') {
                    char c = s[pos++];
                    if (c == '"' || c == '{') return fail("misplaced quote or brace");
                    if (c == '\\') {
                        if (pos >= s.size()) return fail("unterminated escape");
                        item += s[pos++];
                        escaped_any = true;
                        keep = item.size();
                        continue;
                    }
                    item += c;
                    if (!is_space(c)) keep = item.size();
                }
                item.resize(keep);
                // Catches "{a,,b}" and "{a,}". An empty string has to be written as "" in quotes,
                // which takes the other branch.
                if (item.empty()) return fail("empty element");
            }
            // Only a bare NULL, in any letter case, means a missing value. A quoted "NULL" or one
            // with an escape in it is the four-letter text.
            if (!quoted && !escaped_any && iequals(item, "NULL"))
                items.emplace_back(std::nullopt);
            else
                items.emplace_back(std::move(item));
            if (pos >= s.size()) return fail("unterminated");
            // Going round again after a comma demands another element, so a trailing comma ends in
            // an error.
            if (s[pos] == ',') {
                ++pos;
                continue;
            }
            if (s[pos] == '}') {
                ++pos;
                break;
            }
            return fail("junk after element");
        }
    }
    skip_space();
    if (pos != s.size()) return fail("junk after closing brace");
    return items;
}

// Quoting each element makes commas, braces, spaces, empty strings and the word NULL survive
// without a special case. The items a"b and NULL become {"a\"b","NULL"}, which parse_array reads
// back unchanged; an empty vector gives {}.
std::string format_array(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        for (char c : items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD hh:mm:ss[.f{1,6}]+00", as a UTC session writes every timestamptz: read at fixed
// places. Absent for any other shape, which the general reader below then takes.
std::optional<std::expected<Timestamp, std::string>> parse_utc_timestamp(std::string_view s) {
    // A '0' in the pattern stands for any digit and other characters for themselves. The result
    // has two layers: an empty optional passes the text on to the general reader, while an error
    // inside it is final.
    constexpr std::string_view shape = "0000-00-00 00:00:00";
    if (s.size() < shape.size() + 3 || s.substr(s.size() - 3) != "+00") return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !is_digit(s[i]) : s[i] != shape[i]) return std::nullopt;
    // Does no checking of its own, so it may be used only on places already known to hold digits.
    auto number = [&](std::size_t at, std::size_t n) {
        long long v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    long long micros = 0;
    const std::size_t end = s.size() - 3;
    if (end > shape.size()) {
        // For "2024-01-02 03:04:05.25+00" the size is 25 and `end` is 22, so there are 22 - 19 - 1
        // = 2 digits. They read as 25, and four steps of the loop below scale that to 250000
        // microseconds.
        const std::size_t digits_count = end - shape.size() - 1;
        if (s[shape.size()] != '.' || digits_count == 0 || digits_count > 6) return std::nullopt;
        for (std::size_t i = shape.size() + 1; i < end; ++i)
            if (!is_digit(s[i])) return std::nullopt;
        micros = number(shape.size() + 1, digits_count);
        for (std::size_t n = digits_count; n < 6; ++n) micros *= 10;
    }
    const long long month = number(5, 2), hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // Second 60 is let through and rolls over in the sum below: 23:59:60 becomes midnight of the
    // next day.
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60)
        return std::unexpected("not a timestamp: " + show(s));
    const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(number(0, 4))),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    // Catches days the month does not have, such as 30 February.
    if (!ymd.ok()) return std::unexpected("not a timestamp: " + show(s));
    using namespace std::chrono;
    return Timestamp(sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros));
}

}  // namespace

std::expected<Timestamp, std::string> parse_timestamp(std::string_view s) {
    // Covers the common shape. What follows also takes longer years, a 'T' separator, other
    // offsets, 'Z' and a missing zone.
    if (auto utc = parse_utc_timestamp(s)) return std::move(*utc);
    auto fail = [&] { return std::unexpected("not a timestamp: " + show(s)); };
    std::size_t pos = 0;
    long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The year may have more than four digits but not fewer, since `pos` counts the digits read so
    // far.
    if (!digits(s, pos, 0, year) || pos < 4) return fail();
    // The bounds test must come first: `pos++` then reads the separator and steps over it in one
    // go, and digits() starts right behind it. The lines below repeat this pattern.
    if (pos >= s.size() || s[pos++] != '-' || !digits(s, pos, 2, month)) return fail();
    if (pos >= s.size() || s[pos++] != '-' || !digits(s, pos, 2, day)) return fail();
    if (pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return fail();
    ++pos;
    if (!digits(s, pos, 2, hour)) return fail();
    if (pos >= s.size() || s[pos++] != ':' || !digits(s, pos, 2, minute)) return fail();
    if (pos >= s.size() || s[pos++] != ':' || !digits(s, pos, 2, second)) return fail();
    long long micros = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        long long frac = 0;
        // A fraction finer than microseconds is refused, not rounded.
        if (!digits(s, pos, 0, frac) || pos - start > 6) return fail();
        for (std::size_t n = pos - start; n < 6; ++n) frac *= 10;
        micros = frac;
    }
    // Stays 0 for 'Z' and for text without a zone, which is therefore taken as UTC.
    long long offset_seconds = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos++] == '-' ? -1 : 1;
        long long oh = 0, om = 0, os = 0;
        if (!digits(s, pos, 2, oh)) return fail();
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!digits(s, pos, 2, om)) return fail();
            if (pos < s.size() && s[pos] == ':') {
                ++pos;
                if (!digits(s, pos, 2, os)) return fail();
            }
        }
        if (om > 59 || os > 59) return fail();
        // The sign applies to hours, minutes and seconds together: "-03:30" is -(3 * 3600 + 30 *
        // 60) = -12600, not three hours back and thirty minutes forward.
        offset_seconds = sign * (oh * 3600 + om * 60 + os);
    } else if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    }
    if (pos != s.size()) return fail();  // " BC", junk
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return fail();
    const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) return fail();
    using namespace std::chrono;
    const auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros);
    // The text shows local time, so the offset is subtracted to reach UTC: 12:00:00+05:30 has an
    // offset of 19800 seconds and becomes 06:30:00.
    return Timestamp(local - seconds(offset_seconds));
}

std::string format_timestamp(Timestamp t) {
    using namespace std::chrono;
    // floor rounds towards the past, so the time of day is not negative before 1970. One
    // microsecond before the epoch gives 1969-12-31 and 23:59:59.999999; plain truncation would
    // pick the wrong day.
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss<microseconds> tod(t - day);
    char buf[64];
    // The fraction is padded to six digits, so 250 microseconds print as .000250. With a
    // four-digit year the output has just the shape that parse_utc_timestamp reads at fixed
    // places.
    std::snprintf(
        buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld+00", static_cast<int>(ymd.year()),
        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
        static_cast<long long>(tod.hours().count()), static_cast<long long>(tod.minutes().count()),
        static_cast<long long>(tod.seconds().count()), static_cast<long long>(tod.subseconds().count()));
    return buf;
}

std::expected<Timestamp, std::string> parse_binary_timestamp(std::string_view bytes) {
    using namespace std::chrono;
    // Checked here because parse_binary_integer would also accept 2 or 4 bytes.
    if (bytes.size() != 8)
        return std::unexpected("not a timestamp: " + std::to_string(bytes.size()) + " bytes in binary");
    auto micros = parse_binary_integer<std::int64_t>(bytes, "a timestamp");
    if (!micros) return std::unexpected(micros.error());
    // The server sends infinity and -infinity as the largest and smallest 64-bit values. They are
    // refused since they name no date.
    if (*micros == std::numeric_limits<std::int64_t>::max() ||
        *micros == std::numeric_limits<std::int64_t>::min())
        return std::unexpected(std::string("not a timestamp: infinity"));
    // The years the text reader takes (std::chrono's calendar ends with 32767); checked on the
    // count, before it is added to anything.
    constexpr sys_days epoch_2000 = year(2000) / January / 1;
    // The first day lies 730119 days before that epoch, so the limit is -730119 * 86400 * 1000000
    // microseconds.
    constexpr auto first = (sys_days(year(1) / January / 1) - epoch_2000).count() * 86400LL * 1'000'000;
    // The end is exclusive: it is midnight after the last day, so the whole of 31 December 32767
    // still fits.
    constexpr auto end =
        (sys_days(year(32767) / December / 31) + days(1) - epoch_2000).count() * 86400LL * 1'000'000;
    if (*micros < first) return std::unexpected(std::string("not a timestamp: a date before the year 1"));
    if (*micros >= end) return std::unexpected(std::string("not a timestamp: a date after the year 32767"));
    // A count of 0 is 2000-01-01 00:00:00 UTC, and 86400000000 is one day later. The limits above
    // keep this sum from overflowing.
    return Timestamp(epoch_2000) + microseconds(*micros);
}

}  // namespace pg
