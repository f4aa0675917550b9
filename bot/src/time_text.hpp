#pragma once
// The pieces of a UTC instant and the digits of the service's two text forms of it (the live
// entries' RFC 3339 time and the page's "2026-12-20 01:02:03 UTC"). Both are made hundreds of
// times per page and per burst of log lines, so the digits are written by hand, into the
// caller's buffer.

#include <cstddef>
#include <string_view>

#include "pg/value.hpp"

namespace bot {

struct UtcFields {
    int year;
    unsigned month, day, hour, minute, second, millisecond;
};

UtcFields utc_fields(pg::Timestamp t);

// Writes "YYYY-MM-DD?hh:mm:ss" into the first 19 characters of `out` (the separator at 10 is
// left as it is). Only for years 0 to 9999.
void put_date_time(char* out, const UtcFields& f);

// Writes `width` decimal digits of `value` at `out`.
void put_digits(char* out, unsigned value, unsigned width);

// Room for either text form, whatever the year.
inline constexpr std::size_t time_text_capacity = 48;

// "2026-12-20 01:02:03 UTC" (seconds, no fraction) into `out`; the text written. Years beyond
// 0..9999 keep their sign and all their digits.
std::string_view write_page_time(char (&out)[time_text_capacity], const UtcFields& f);

// "2026-12-20T01:02:03.456Z" (milliseconds) into `out`; the text written.
std::string_view write_rfc3339_millis(char (&out)[time_text_capacity], const UtcFields& f);

}  // namespace bot
