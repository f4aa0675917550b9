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

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bot {
struct BotLog;
struct LogLine;
}

namespace bot::routes {

struct LogsTemplate;

// One row as the template reads it.
struct RowText {
    std::string_view level, message, created_at, timestamp;
};

// The rows of a page, read one at a time while it renders.
class PageRows {
  public:
    virtual std::size_t size() const = 0;
    // Row `index`, read once per row in order; its views stay valid until the next call.
    virtual RowText row(std::size_t index) = 0;
    // The bytes of all rows' `level` and `message` together, unescaped: sizes the page's buffer.
    virtual std::size_t text_bytes() const = 0;

  protected:
    ~PageRows() = default;
};

class PageTemplate {
  public:
    // The compiled template, or what is wrong with it and where.
    static std::expected<PageTemplate, std::string> parse(std::string_view text);

    std::string render(const LogsTemplate& page) const;
    std::string render(std::string_view bot_id, std::string_view bot_name, PageRows& rows) const;
    // The page of stored entries, exactly as render(LogsTemplate) shows them once each is a LogRow
    // (created_at through format_time, timestamp in the live entries' form), without building the
    // rows: each row's times are written into one scratch buffer.
    std::string render(std::string_view bot_id, std::string_view bot_name, std::span<const BotLog> logs) const;
    // The same from lines read in place.
    std::string render(std::string_view bot_id, std::string_view bot_name, std::span<const LogLine> logs) const;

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
