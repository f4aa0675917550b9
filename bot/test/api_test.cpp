/*
 * Checks, without a database, the conversions between a log line and what a client reads: instants
 * into the page's and the stream's time forms, raw bytes into storable text, entries into JSON,
 * and values into the page's HTML. The tests are mostly tables of inputs and expected outputs that
 * print the failing case. storable_text and to_json are tested as a pair: the first replaces the
 * bytes that the second refuses.
 */
#include "lua/api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "routes/logs.hpp"

namespace {

// value() throws on text that does not parse, so a mistyped time fails the test instead of
// comparing a wrong instant.
pg::Timestamp at(const char* text) { return pg::parse_timestamp(text).value(); }

TEST(Times, DisplayAndStreamForms) {
    struct Case {
        const char* stored;
        const char* shown;
        const char* streamed;
    };
    // Fractions are cut, not rounded: .999999 becomes .999 and does not carry into the next
    // second. The offset is applied before the fields are taken, so 01:02:03.5+02 falls on the day
    // before, at 23:02:03.
    const Case cases[] = {
        {"2026-12-20 01:02:03+00", "2026-12-20 01:02:03 UTC", "2026-12-20T01:02:03.000Z"},
        {"2026-12-20 01:02:03.999999+00", "2026-12-20 01:02:03 UTC", "2026-12-20T01:02:03.999Z"},
        {"2026-12-20 01:02:03.5+02", "2026-12-19 23:02:03 UTC", "2026-12-19T23:02:03.500Z"},
        {"1999-12-31 23:59:59.0015+00", "1999-12-31 23:59:59 UTC", "1999-12-31T23:59:59.001Z"},
        {"0099-01-01 00:00:00+00", "0099-01-01 00:00:00 UTC", "0099-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bot::routes::format_time(at(c.stored)), c.shown) << c.stored;
        EXPECT_EQ(bot::format_rfc3339_millis(at(c.stored)), c.streamed) << c.stored;
    }
}

TEST(StorableText, NulAndBrokenUtf8BecomeReplacementCharacters) {
    // U+FFFD, the replacement character, in its three UTF-8 bytes.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // One replacement stands for the longest start of a valid sequence, otherwise for a single
    // byte. E2 82 could still have become a character, so it gives one; in E0 80 AF the second
    // byte already rules that out, so each of the three bytes gives its own.
    const Case cases[] = {
        {"plain", "hello", "hello"},
        {"empty", "", ""},
        {"well-formed, 2 to 4 bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"NUL", std::string("a\0b", 3), "a" + r + "b"},
        {"lone continuation byte", "a\x80" "b", "a" + r + "b"},
        {"bytes never in UTF-8", "\xC0\xC1\xF5\xFF", r + r + r + r},
        {"overlong", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"cut short at the end", "ok\xE2\x82", "ok" + r},
        {"cut short before ASCII", "\xF0\x9F\x98x", r + "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bot::storable_text(c.in), c.out) << c.name;
        // Whatever comes out, JSON can carry.
        EXPECT_TRUE(bot::to_json(bot::LogEntry{"b", "info", bot::storable_text(c.in), "t"})) << c.name;
    }
}

TEST(LogEntryJson, FourStringFieldsAndNothingElse) {
    const bot::LogEntry entry{"b-1", "info", "say \"hi\" <b>\n\u00e9", "2026-12-20T01:02:03.000Z"};
    const auto text = bot::to_json(entry);
    ASSERT_TRUE(text);
    // Comparing whole objects also catches an extra field, which separate lookups by key would
    // miss.
    EXPECT_EQ(nlohmann::json::parse(*text), (nlohmann::json{{"bot_id", "b-1"},
                                                            {"level", "info"},
                                                            {"message", "say \"hi\" <b>\n\u00e9"},
                                                            {"timestamp", "2026-12-20T01:02:03.000Z"}}));
    // Every character survives the round trip, control characters and non-ASCII included.
    for (const std::string& message : {std::string("tab\there \\ back\b\f\r/"), std::string("\x01\x1f\x7f", 3),
                                      std::string("\xf0\x9f\x98\x80 \xe2\x82\xac \xc3\xa9"), std::string()}) {
        const auto round = bot::to_json(bot::LogEntry{"b", "info", message, "t"});
        ASSERT_TRUE(round) << message;
        EXPECT_EQ(nlohmann::json::parse(*round)["message"], message);
    }
    // Text JSON cannot carry fails instead of sending something else, in any field.
    for (const bot::LogEntry& bad : {bot::LogEntry{"b", "info", "\xff\xfe", "t"}, bot::LogEntry{"\xc3", "info", "m", "t"},
                                     bot::LogEntry{"b", "\xed\xa0\x80", "m", "t"},  // a surrogate
                                     bot::LogEntry{"b", "info", "m", "\xc0\xaf"}})    // overlong
        EXPECT_FALSE(bot::to_json(bad)) << bad.bot_id << bad.level << bad.message << bad.timestamp;
}

TEST(LogsPage, EveryValueIsEscaped) {
    const bot::routes::LogsTemplate page{
        "a\"b", "<script>alert(1)</script>", {{"<i>", "<img src=x onerror=alert(1)>", "t&t", "x\"y"}}};
    const auto html = bot::routes::render_logs_page(page);
    // The raw pieces must be absent from the whole page, so the template's own markup may not
    // contain them either, `<i>` included.
    for (const char* raw : {"<script>alert", "<img", "<i>", "a\"b", "x\"y", "t&t"})
        EXPECT_EQ(html.find(raw), std::string::npos) << raw;
    for (const char* escaped : {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;img src=x onerror=alert(1)&gt;",
                                "a&quot;b", "t&amp;t"})
        EXPECT_NE(html.find(escaped), std::string::npos) << escaped;
}

}  // namespace
