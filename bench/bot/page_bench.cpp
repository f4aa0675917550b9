// bot_page_bench: the CPU cost of the history page's own work, without the network and the
// database: turning 200 stored rows into the page's rows and rendering the page, and the JSON
// text of a live entry. Prints microseconds per call; `run` reports the page rate as a whole.
#include <chrono>
#include <cstdio>
#include <string>

#include "lua/api.hpp"
#include "routes/logs.hpp"

namespace {

template <typename F>
double micros_per_call(int calls, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}

}  // namespace

int main() {
    const auto stamp = pg::Timestamp(std::chrono::sys_days(std::chrono::year{2026} / 12 / 20)) + std::chrono::milliseconds(3723456);
    std::size_t sink = 0;
    const double rows_us = micros_per_call(2000, [&] {
        bot::routes::LogsTemplate page{"history-bot", "History bot", {}};
        for (int i = 0; i < 200; ++i)
            page.logs.push_back(bot::routes::LogRow{"info", "line " + std::to_string(i) + " of the <history> & more",
                                                    bot::routes::format_time(stamp),
                                                    bot::format_rfc3339_millis(stamp)});
        sink += page.logs.size();
    });
    bot::routes::LogsTemplate page{"history-bot", "History bot", {}};
    for (int i = 0; i < 200; ++i)
        page.logs.push_back(bot::routes::LogRow{"info", "line " + std::to_string(i) + " of the <history> & more",
                                                bot::routes::format_time(stamp), bot::format_rfc3339_millis(stamp)});
    const double render_us = micros_per_call(2000, [&] { sink += bot::routes::render_logs_page(page).size(); });
    const bot::LogEntry entry{"fanout-bot", "info", "12345 987654321012", "2026-12-20T01:02:03.456Z"};
    const double json_us = micros_per_call(200000, [&] { sink += bot::to_json(entry)->size(); });
    std::printf("{\"page_rows_us\":%.2f,\"page_render_us\":%.2f,\"entry_json_us\":%.3f,\"sink\":%zu}\n", rows_us,
                render_us, json_us, sink);
}
