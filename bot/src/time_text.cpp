#include "time_text.hpp"

#include <chrono>

namespace bot {

UtcFields utc_fields(pg::Timestamp t) {
    using namespace std::chrono;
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

}  // namespace bot
