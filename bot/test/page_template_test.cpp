/*
 * Renders log pages from templates and compares the HTML with fixed text. Parsing gives either a
 * compiled template or an error message, so one table pins the output and another the reasons for
 * refusal. The escaper, which works on whole words, is then checked against a plain loop over
 * single characters. The last test renders stored entries directly and through preformatted rows
 * and expects equal pages. The tests share only constant data and can run in any order.
 */
#include "page_template.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "assets.hpp"
#include "db.hpp"
#include "lua/api.hpp"
#include "routes/logs.hpp"

namespace {

using bot::routes::LogsTemplate;
using bot::routes::PageTemplate;

// A row's strings are level, message, created_at and timestamp in that order, so t1 fills
// {{created_at}} and s1 fills {{timestamp}}. The name and messages hold characters that must come
// out escaped.
const LogsTemplate two_rows{"b-1", "Bot <1>", {{"info", "a&b", "t1", "s1"}, {"warn", "'q'", "t2", "s2"}}};
const LogsTemplate no_rows{"b-1", "Bot", {}};

TEST(PageTemplate, RendersSectionsFieldsAndStandaloneLines) {
    struct Case {
        const char* name;
        const char* text;
        const LogsTemplate& page;
        const char* out;
    };
    // A section tag alone on its line takes the line with it, indentation and newline included: "
    // {{#logs}}\n" leaves nothing behind, so the rows follow each other without blank lines. The
    // start of the text counts as the start of a line. A tag that shares its line with other text
    // removes only itself.
    const Case cases[] = {
        {"fields escaped", "<h1>{{bot_name}}</h1>{{ bot_id }}", two_rows, "<h1>Bot &lt;1&gt;</h1>b-1"},
        {"rows in order", "{{#logs}}[{{level}} {{message}} {{created_at}} {{timestamp}}]{{/logs}}", two_rows,
         "[info a&amp;b t1 s1][warn &apos;q&apos; t2 s2]"},
        {"standalone section lines vanish", "<tbody>\n  {{#logs}}\n<tr>{{level}}</tr>\n  {{/logs}}\n</tbody>\n",
         two_rows, "<tbody>\n<tr>info</tr>\n<tr>warn</tr>\n</tbody>\n"},
        {"inverted section with rows", "{{^logs}}<p>none</p>{{/logs}}x", two_rows, "x"},
        {"inverted section without rows", "{{^logs}}<p>none {{bot_name}}</p>{{/logs}}x", no_rows, "<p>none Bot</p>x"},
        {"rows section without rows", "a\n{{#logs}}\n{{message}}\n{{/logs}}\nb", no_rows, "a\nb"},
        {"first line standalone", "{{#logs}}\n{{level}}\n{{/logs}}", two_rows, "info\nwarn\n"},
    };
    for (const Case& c : cases) {
        auto compiled = PageTemplate::parse(c.text);
        // The streamed text is evaluated only when the check fails, so error() is not asked of a
        // template that parsed.
        ASSERT_TRUE(compiled) << c.name << ": " << compiled.error();
        EXPECT_EQ(compiled->render(c.page), c.out) << c.name;
    }
}

TEST(PageTemplate, BadTemplatesAreRefusedWithTheReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // Names are resolved while parsing, before there is data, and by place: logs is a section at
    // the top level but not inside itself, so the nested case is refused as unknown rather than as
    // unclosed.
    const Case cases[] = {
        {"{{nope}}", "unknown name \"nope\""},
        {"{{message}}", "unknown name \"message\""},  // a row's field outside the rows
        {"{{#other}}{{/other}}", "unknown section \"other\""},
        {"{{#logs}}{{#logs}}{{/logs}}{{/logs}}", "unknown section \"logs\""},
        {"{{#logs}}x", "section \"logs\" is not closed"},
        {"{{/logs}}", "unexpected {{/logs}}"},
        {"a {{bot_id", "unclosed tag"},
    };
    for (const Case& c : cases) {
        auto compiled = PageTemplate::parse(c.text);
        ASSERT_FALSE(compiled) << c.text;
        // Only a part of the message has to match, so it may say more around the reason.
        EXPECT_NE(compiled.error().find(c.reason), std::string::npos) << c.text << ": " << compiled.error();
    }
}

// The escaping as written out by hand, one character at a time.
std::string escaped_slowly(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Each input character is looked at once, so the & of an entity just written is not
        // escaped again: a&b gives a&amp;b.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

TEST(PageTemplate, EscapingFindsEveryCharacterAtEveryOffset) {
    // Values are scanned a word at a time: each character to replace, alone or next to another,
    // at every place within and across the words of values up to three words long.
    const std::string fillers[] = {"abcdefghijklmnopqrstuvwx", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ~%;=\x7f\x01\x80\xff"};
    // The letters make 24 bytes, three words of eight. The other filler mixes multi-byte UTF-8
    // with control bytes and bytes that are not valid UTF-8, which must pass through unchanged.
    for (const std::string& filler : fillers)
        for (char special : std::string("&<>\"'"))
            for (std::size_t length = 0; length <= filler.size(); ++length)
                for (std::size_t at = 0; at < length; ++at) {
                    std::string text = filler.substr(0, length);
                    text[at] = special;
                    // Catches a scan that stops looking in a word after its first hit. With length
                    // 9 and at 7, the pair sits on both sides of the first word boundary.
                    if (at + 1 < length) text[at + 1] = '&';
                    // Starts non-empty because the function must append and keep what is there.
                    std::string out = "x";
                    bot::routes::append_escaped(out, text);
                    ASSERT_EQ(out, "x" + escaped_slowly(text)) << "length " << length << " at " << at;
                }
    // The loops put a character into each value, so the empty one needs its own check.
    std::string out;
    bot::routes::append_escaped(out, "");
    EXPECT_EQ(out, "");
}

bot::BotLog stored(std::string level, std::string message, pg::Timestamp at) {
    return bot::BotLog{1, "b-1", std::move(level), std::move(message), at};
}

// The page written straight from stored entries is the page of their LogRows, byte for byte.
TEST(PageTemplate, StoredEntriesRenderAsTheirRows) {
    using namespace std::chrono;
    const pg::Timestamp day = sys_days(year{2026} / 12 / 20);
    // The times try the edges of formatting: fractions below a millisecond, the last microsecond
    // of the day before, and years with five digits or a minus sign. The 5000 ampersands grow to
    // 25,000 characters.
    const std::vector<bot::BotLog> entries = {
        stored("info", "plain line", day + hours(1) + minutes(2) + seconds(3) + microseconds(456789)),
        stored("warn", "<img src=x onerror=alert(1)> & \"quotes\" 'apostrophes'", day + microseconds(999)),
        stored("error", "", day - microseconds(1)),
        stored("x\"><script>", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", sys_days(year{1} / 1 / 1)),
        stored("info", "far future", sys_days(year{12000} / 3 / 4) + milliseconds(5)),
        stored("info", "before the common era", sys_days(year{-5} / 1 / 1)),
        stored("info", std::string(5000, '&'), day),
    };
    std::vector<bot::routes::LogRow> rows;
    // Formats both times up front, as the direct overloads must do for themselves while rendering.
    for (const auto& e : entries)
        rows.push_back({e.level, e.message, bot::routes::format_time(e.created_at), bot::format_rfc3339_millis(e.created_at)});
    const bot::routes::LogsTemplate page{"b-1\"&", "Bot <1>", rows};
    auto real = PageTemplate::parse(bot::assets::logs_page_template());
    ASSERT_TRUE(real) << real.error();
    auto fields = PageTemplate::parse("{{bot_id}}{{#logs}}[{{level}}|{{message}}|{{created_at}}|{{timestamp}}]{{/logs}}{{^logs}}none{{/logs}}");
    ASSERT_TRUE(fields) << fields.error();
    std::vector<bot::LogLine> lines;
    for (const auto& e : entries) lines.push_back({e.level, e.message, e.created_at});
    for (const PageTemplate* compiled : {&*real, &*fields}) {
        EXPECT_EQ(compiled->render(page.bot_id, page.bot_name, entries), compiled->render(page));
        EXPECT_EQ(compiled->render(page.bot_id, page.bot_name, std::span<const bot::LogLine>(lines)),
                  compiled->render(page));
        // With no entries the inverted section has to appear on the direct path too.
        EXPECT_EQ(compiled->render("b", "B", std::span<const bot::BotLog>{}),
                  compiled->render(bot::routes::LogsTemplate{"b", "B", {}}));
    }
    // The fraction of 456789 microseconds is cut to .456, not rounded to .457, and the visible
    // time drops it altogether.
    EXPECT_EQ(fields->render("b", "B", std::span<const bot::BotLog>(entries).first(1)),
              "b[info|plain line|2026-12-20 01:02:03 UTC|2026-12-20T01:02:03.456Z]");
    // Entry 4 is the far future one, whose 5 ms vanish here; entry 2 lies one microsecond before
    // midnight and so belongs to the previous day.
    EXPECT_EQ(bot::routes::format_time(entries[4].created_at), "12000-03-04 00:00:00 UTC");
    EXPECT_EQ(bot::format_rfc3339_millis(entries[2].created_at), "2026-12-19T23:59:59.999Z");
}

}  // namespace
