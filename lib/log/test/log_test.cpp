/*
 * Tests the logging library in two ways: through Capture, which shows events as structured data,
 * and through json_output, which redirects the process's stdout to a temporary file and reads back
 * the bytes written. The second way changes process-wide state, both the stdout descriptor and the
 * log configuration, so nothing else should write to stdout while it runs.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

TEST(Log, CaptureRecordsEventsWithFieldsInOrder) {
    logging::Capture capture;
    const std::string name = "demo";
    logging::info("reconciling", {{"name", name}, {"namespace", "ns"}});
    // The values go through different Field constructors: an integer, a bool and a double, each
    // turned into text when recorded.
    logging::warn("retrying", {{"attempt", 3}, {"ok", false}, {"delay", 1.5}});

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "reconciling");
    EXPECT_EQ(events[0].level, logging::Level::info);
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"name", "demo"}));
    EXPECT_EQ(events[0].fields[1], (std::pair<std::string, std::string>{"namespace", "ns"}));
    EXPECT_EQ(events[1].field("attempt"), "3");
    EXPECT_EQ(events[1].field("ok"), "false");
    EXPECT_EQ(events[1].field("delay"), "1.5");
    EXPECT_EQ(events[1].field("missing"), std::nullopt);
}

TEST(Log, CapturesNestAndTheInnermostRecords) {
    logging::Capture outer;
    {
        // The inner scope ends before the next event, so its destructor has made outer the
        // recording Capture again.
        logging::Capture inner;
        logging::info("inner");
        EXPECT_EQ(inner.messages(), std::vector<std::string>{"inner"});
    }
    logging::info("outer");
    EXPECT_EQ(outer.messages(), std::vector<std::string>{"outer"});
}

TEST(Log, ParsesLevelsAndFormats) {
    EXPECT_EQ(logging::parse_level("warning"), logging::Level::warn);
    EXPECT_EQ(logging::parse_level("debug"), logging::Level::debug);
    EXPECT_EQ(logging::parse_level("loud"), std::nullopt);
    EXPECT_EQ(logging::parse_format("json"), logging::Format::json);
    EXPECT_EQ(logging::parse_format("xml"), std::nullopt);
}

// What the JSON format writes to stdout while `emit` runs. stdout is a pipe under ctest, so the
// lines are read back through a temporary file.
template <typename F>
std::string json_output(F emit) {
    // This configuration stays in force after the helper returns.
    logging::configure(logging::Level::info, logging::Format::json);
    std::FILE* tmp = std::tmpfile();
    if (tmp == nullptr) return {};
    // Sends output buffered so far to the real stdout; otherwise it would land in the temporary
    // file.
    std::fflush(stdout);
    // Keeps a second descriptor for the original stdout, since dup2 closes the one it replaces.
    const int saved = dup(fileno(stdout));
    dup2(fileno(tmp), fileno(stdout));
    emit();
    // Must come before stdout is restored, or text still buffered would miss the file.
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    // The duplicated descriptor shares its file offset with tmp, which therefore stands at the end
    // of what was written.
    std::rewind(tmp);
    std::string out;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
    std::fclose(tmp);
    return out;
}

TEST(Log, JsonLinesStayValidForHostileText) {
    const std::string line =
        json_output([] {
            // The length is given explicitly: a, quote, b, backslash, c, 0x01 and 0xFF make 7
            // bytes. The last one is not valid UTF-8 and must come out as U+FFFD.
            logging::info("line\nbreak", {{"value", std::string_view("a\"b\\c\x01\xff", 7)},
                                           {"text", "caf\xc3\xa9 \x7f tab\tend"}});
        });
    EXPECT_NE(line.find(R"("msg":"line\nbreak")"), std::string::npos) << line;
    // The expected text is joined from raw and ordinary literals, because a raw literal does not
    // interpret \x escapes.
    EXPECT_NE(line.find(R"("value":"a\"b\\c\u0001)" "\xEF\xBF\xBD\""), std::string::npos) << line;
    EXPECT_NE(line.find(R"("text":"caf)" "\xc3\xa9" R"( \u007f tab\tend")"), std::string::npos) << line;
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // Exactly one real newline shows that the one inside the message was escaped.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// Each line's time is RFC 3339 UTC with milliseconds, and it is the time of writing (lines
// written across a second's change included).
TEST(Log, JsonLinesCarryTheirTime) {
    using namespace std::chrono;
    // Cut to milliseconds like the logged times; otherwise a line written at .1237 and logged as
    // .123 would seem to precede the start.
    const auto before = time_point_cast<milliseconds>(system_clock::now());
    const std::string out = json_output([] {
        for (int i = 0; i < 3; ++i) {
            logging::info("tick");
            // The first and last ticks are at least 800 ms apart, so a run starting at .200 or
            // later within a second crosses into the next one.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    });
    const auto after = system_clock::now();
    const std::regex form(R"(^\{"time":"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z",)");
    std::istringstream lines(out);
    int seen = 0;
    system_clock::time_point previous = before;
    for (std::string line; std::getline(lines, line); ++seen) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, form)) << line;
        std::tm tm{};
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        // timegm reads the fields as UTC, where mktime would apply the local time zone.
        const auto at = system_clock::from_time_t(timegm(&tm)) + milliseconds(std::stoi(m[7]));
        EXPECT_GE(at, previous) << line;
        EXPECT_LE(at, after) << line;
        previous = at;
    }
    // Also fails when the output is empty, in which case the loop above would have checked
    // nothing.
    EXPECT_EQ(seen, 3);
}

}  // namespace
