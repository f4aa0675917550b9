#pragma once
// The logs page's template, compiled once into literal runs and fields, so a page of 200 rows is
// one pass of appends into one string (the general mustache library copied every row's data and
// escaped through temporaries, which cost more than the query behind the page).
//
// The template language is the mustache subset the page uses: `{{name}}` inserts a value
// HTML-escaped (& < > " '), `{{#logs}}...{{/logs}}` repeats its body once per row,
// `{{^logs}}...{{/logs}}` shows its body only when there are no rows. A section tag alone on its
// line takes that line with it, as in mustache. Page names: bot_id, bot_name; row names inside
// the section: level, message, created_at, timestamp. Any other tag is a parse error.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bot::routes {

struct LogsTemplate;

class PageTemplate {
  public:
    // The compiled template, or what is wrong with it and where.
    static std::expected<PageTemplate, std::string> parse(std::string_view text);

    std::string render(const LogsTemplate& page) const;

    enum class Field { bot_id, bot_name, level, message, created_at, timestamp };
    struct Node {
        enum class Kind { literal, field, rows, no_rows } kind;
        std::string text;             // literal
        Field field{};                // field
        std::vector<Node> children;   // rows, no_rows
    };

  private:
    std::vector<Node> nodes_;
};

// Appends `text` with & < > " ' replaced by their entities.
void append_escaped(std::string& out, std::string_view text);

}  // namespace bot::routes
