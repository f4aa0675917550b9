#include "lua/api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace bot {

std::string format_rfc3339_millis(pg::Timestamp t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{ms - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::expected<std::string, std::string> to_json(const LogEntry& entry) {
    try {
        const nlohmann::json object = {
            {"bot_id", entry.bot_id},
            {"level", entry.level},
            {"message", entry.message},
            {"timestamp", entry.timestamp},
        };
        return object.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace bot
