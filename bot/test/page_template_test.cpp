#include "page_template.hpp"

#include <gtest/gtest.h>

#include "routes/logs.hpp"

namespace {

using bot::routes::LogsTemplate;
using bot::routes::PageTemplate;

const LogsTemplate two_rows{"b-1", "Bot <1>", {{"info", "a&b", "t1", "s1"}, {"warn", "'q'", "t2", "s2"}}};
const LogsTemplate no_rows{"b-1", "Bot", {}};

TEST(PageTemplate, RendersSectionsFieldsAndStandaloneLines) {
    struct Case {
        const char* name;
        const char* text;
        const LogsTemplate& page;
        const char* out;
    };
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
        ASSERT_TRUE(compiled) << c.name << ": " << compiled.error();
        EXPECT_EQ(compiled->render(c.page), c.out) << c.name;
    }
}

TEST(PageTemplate, BadTemplatesAreRefusedWithTheReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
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
        EXPECT_NE(compiled.error().find(c.reason), std::string::npos) << c.text << ": " << compiled.error();
    }
}

}  // namespace
