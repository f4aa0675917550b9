/*
 * Splits an instant into UTC calendar fields and writes them as text into the caller's buffer.
 * Years 0 to 9999 take a short path: a template of fixed length is copied and its digits are
 * overwritten in place. Other years go through fmt, because a sign or a fifth digit would not fit
 * the template. The returned views point into the caller's buffer, so they are valid only as long
 * as it is, and no terminating NUL is written.
 */
#include "time_text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>

namespace bot {

UtcFields utc_fields(pg::Timestamp t) {
    using namespace std::chrono;
    // Floor rounds toward the past before 1970 too, so the time of day below cannot be negative:
    // one microsecond before 1970 gives 1969-12-31 23:59:59.999.
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{ms - day};
    return {static_cast<int>(date.year()),
            static_cast<unsigned>(date.month()),
            static_cast<unsigned>(date.day()),
            static_cast<unsigned>(time.hours().count()),
            static_cast<unsigned>(time.minutes().count()),
            static_cast<unsigned>(time.seconds().count()),
            static_cast<unsigned>(time.subseconds().count())};
}

void put_digits(char* out, unsigned value, unsigned width) {
    // Fills from the last digit to the first, so 7 in width 2 gives 07; digits beyond the width
    // are dropped.
    for (unsigned i = width; i-- > 0; value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

void put_date_time(char* out, const UtcFields& f) {
    put_digits(out, static_cast<unsigned>(f.year), 4);
    put_digits(out + 5, f.month, 2);
    put_digits(out + 8, f.day, 2);
    put_digits(out + 11, f.hour, 2);
    put_digits(out + 14, f.minute, 2);
    put_digits(out + 17, f.second, 2);
}

namespace {

bool four_digit_year(const UtcFields& f) { return f.year >= 0 && f.year <= 9999; }

template <typename... Args>
std::string_view formatted(char (&out)[time_text_capacity], fmt::format_string<Args...> format, Args&&... args) {
    // `size` is the untruncated length, hence the cap below.
    const auto written = fmt::format_to_n(out, time_text_capacity, format, std::forward<Args>(args)...);
    return {out, std::min<std::size_t>(written.size, time_text_capacity)};
}

}  // namespace

std::string_view write_page_time(char (&out)[time_text_capacity], const UtcFields& f) {
    if (!four_digit_year(f))
        return formatted(out, "{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", f.year, f.month, f.day, f.hour, f.minute,
                         f.second);
    constexpr std::string_view shape = "0000-00-00 00:00:00 UTC";
    std::memcpy(out, shape.data(), shape.size());
    put_date_time(out, f);
    return {out, shape.size()};
}

std::string_view write_rfc3339_millis(char (&out)[time_text_capacity], const UtcFields& f) {
    if (!four_digit_year(f))
        return formatted(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", f.year, f.month, f.day, f.hour, f.minute,
                         f.second, f.millisecond);
    constexpr std::string_view shape = "0000-00-00T00:00:00.000Z";
    std::memcpy(out, shape.data(), shape.size());
    put_date_time(out, f);
    put_digits(out + 20, f.millisecond, 3);
    return {out, shape.size()};
}

}  // namespace bot
