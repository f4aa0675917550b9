#include "log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

TEST(Log, CaptureRecordsEventsWithFieldsInOrder) {
    logging::Capture capture;
    const std::string name = "demo";
    logging::info("reconciling", {{"name", name}, {"namespace", "ns"}});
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

TEST(Log, JsonLinesStayValidForHostileText) {
    // stdout is redirected to a pipe under ctest; write an event with control characters and
    // invalid UTF-8 and read the line back through a temporary file.
    logging::configure(logging::Level::info, logging::Format::json);
    std::FILE* tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    std::fflush(stdout);
    const int saved = dup(fileno(stdout));
    dup2(fileno(tmp), fileno(stdout));
    logging::info("line\nbreak", {{"value", std::string_view("a\"b\\c\x01\xff", 7)}});
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    std::rewind(tmp);
    char buf[512] = {};
    const auto n = std::fread(buf, 1, sizeof buf - 1, tmp);
    std::fclose(tmp);
    const std::string line(buf, n);
    EXPECT_NE(line.find(R"("msg":"line\nbreak")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("value":"a\"b\\c\u0001)" "\xEF\xBF\xBD\""), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

}  // namespace
