/*
 * Compiles a template text into a tree of nodes and walks that tree to build a page. Parsing
 * happens once; each `render` overload then wraps its rows in a `PageRows` and goes through
 * `render_page`, which sizes the buffer with `page_size` and fills it with `render_nodes`.
 * Literals are copied as they stand, while field values pass through `append_escaped`. The
 * renderer leans on the parser: row fields are accepted only inside a rows section, so `value` can
 * use the row pointer without checking it.
 */
#include "page_template.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "db.hpp"
#include "routes/logs.hpp"
#include "time_text.hpp"

namespace bot::routes {

namespace {

using Node = PageTemplate::Node;
using Field = PageTemplate::Field;

struct Name {
    std::string_view name;
    Field field;
    bool row;  // only inside the rows section
};
// The parser resolves names here, so a new field needs an entry in this table as well as a case in
// `value`. A wrong `row` flag on a row field would let it reach `value` with a null row.
constexpr Name names[] = {
    {"bot_id", Field::bot_id, false},       {"bot_name", Field::bot_name, false},
    {"level", Field::level, true},          {"message", Field::message, true},
    {"created_at", Field::created_at, true}, {"timestamp", Field::timestamp, true},
};

// Carriage returns count as blank so that a section tag on a line ending in CRLF still stands
// alone. An empty string is blank too.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Strips spaces but not tabs: `{{ level }}` names level, while a tab inside the braces stays in
// the name and makes it unknown.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Recursive descent over one text. `pos` is shared by all levels of `nodes`, so a nested call
// starts right after its opening tag and the outer call resumes after the closing one.
struct Parser {
    std::string_view text;
    std::size_t pos = 0;
    std::string error;

    // For an unclosed tag `pos` is set back to its braces; the other errors come after `pos` has
    // moved past the tag, so a lone `{{foo}}` is reported at offset 7.
    std::string where() const { return " at offset " + std::to_string(pos); }

    // Parses up to the end or up to `{{/close}}` (consumed); false on an error.
    bool nodes(std::vector<Node>& out, std::string_view close, bool in_rows) {
        // Each round takes one tag: the text before it becomes a literal, then the tag ends this
        // level, opens a nested one or adds a field.
        for (;;) {
            const auto open = text.find("{{", pos);
            if (open == std::string_view::npos) {
                // An empty `close` marks the top level, where running out of tags is the normal
                // end.
                if (!close.empty()) {
                    error = "section \"" + std::string(close) + "\" is not closed";
                    return false;
                }
                literal(out, text.substr(pos));
                pos = text.size();
                return true;
            }
            const auto end = text.find("}}", open + 2);
            if (end == std::string_view::npos) {
                pos = open;
                error = "unclosed tag" + where();
                return false;
            }
            // For `{{}}` the closing braces follow at once, so there is no sigil; the empty name
            // is then refused as unknown.
            const char sigil = open + 2 < end ? text[open + 2] : '\0';
            const bool section = sigil == '#' || sigil == '^' || sigil == '/';
            // The sigil is left out of the name: in `{{#logs}}` at offset 0, `end` is 7 and the
            // name is the 4 characters from offset 3.
            const auto name = trim(text.substr(open + 2 + (section ? 1 : 0), end - open - 2 - (section ? 1 : 0)));
            // A section tag alone on its line takes the line with it.
            auto literal_end = open;
            auto next = end + 2;
            if (section) {
                // The search starts before the tag; the test for 0 keeps the unsigned subtraction
                // from wrapping.
                const auto line_start = text.rfind('\n', open == 0 ? 0 : open - 1);
                const auto from = line_start == std::string_view::npos || open == 0 ? 0 : line_start + 1;
                const auto line_end = text.find('\n', next);
                const auto to = line_end == std::string_view::npos ? text.size() : line_end;
                if ((from == 0 || text[from - 1] == '\n') && blank(text.substr(from, open - from)) &&
                    blank(text.substr(next, to - next))) {
                    // Drops the indentation before the tag. The max keeps the literal's length
                    // below from wrapping. In "a\n  {{#logs}}\nb" the tag opens at 4 and `from` is
                    // 2, so the literal is "a\n" and parsing resumes at 14, on the "b".
                    literal_end = std::max(from, pos);
                    next = line_end == std::string_view::npos ? text.size() : line_end + 1;
                }
            }
            literal(out, text.substr(pos, literal_end - pos));
            // Must move before the recursion below, which reads on from `pos`.
            pos = next;
            if (sigil == '/') {
                if (name != close) {
                    error = "unexpected {{/" + std::string(name) + "}}" + where();
                    return false;
                }
                return true;
            }
            if (section) {
                // Refusing sections inside rows also matters to `page_size`, which looks at just
                // the literal and field children of a rows node.
                if (name != "logs" || in_rows) {
                    error = "unknown section \"" + std::string(name) + "\"" + where();
                    return false;
                }
                Node node{sigil == '#' ? Node::Kind::rows : Node::Kind::no_rows, {}, {}, {}};
                // Only the `#` form sets `in_rows`: the body of `{{^logs}}` has no row to read, so
                // `{{level}}` there is an unknown name.
                if (!nodes(node.children, name, sigil == '#')) return false;
                out.push_back(std::move(node));
                continue;
            }
            // Page names resolve everywhere, row names only where a row will exist at render time.
            const auto* known = std::find_if(std::begin(names), std::end(names),
                                             [&](const Name& n) { return n.name == name && (in_rows || !n.row); });
            if (known == std::end(names)) {
                error = "unknown name \"" + std::string(name) + "\"" + where();
                return false;
            }
            out.push_back(Node{Node::Kind::field, {}, known->field, {}});
        }
    }

    static void literal(std::vector<Node>& out, std::string_view s) {
        // Adjacent tags leave an empty run between them, which gets no node.
        if (!s.empty()) out.push_back(Node{Node::Kind::literal, std::string(s), {}, {}});
    }
};

// Views of the caller's strings, which have to outlive the render.
struct PageText {
    std::string_view bot_id, bot_name;
};

std::string_view value(Field field, const PageText& page, const RowText* row) {
    switch (field) {
        case Field::bot_id: return page.bot_id;
        case Field::bot_name: return page.bot_name;
        // From here on `row` must not be null.
        case Field::level: return row->level;
        case Field::message: return row->message;
        case Field::created_at: return row->created_at;
        case Field::timestamp: return row->timestamp;
    }
    return {};
}

void render_nodes(std::string& out, const std::vector<Node>& nodes, const PageText& page, PageRows& rows,
                  const RowText* row) {
    for (const Node& node : nodes) {
        switch (node.kind) {
            case Node::Kind::literal: out += node.text; break;
            case Node::Kind::field: append_escaped(out, value(node.field, page, row)); break;
            case Node::Kind::rows:
                for (std::size_t i = 0, n = rows.size(); i < n; ++i) {
                    // The views in `r` may die at the next `row` call, so this row is rendered in
                    // full before the loop goes on.
                    const RowText r = rows.row(i);
                    render_nodes(out, node.children, page, rows, &r);
                }
                break;
            case Node::Kind::no_rows:
                if (rows.size() == 0) render_nodes(out, node.children, page, rows, row);
                break;
        }
    }
}

// The page's size before escaping: literals once, a row section's literals and fields per row.
std::size_t page_size(const std::vector<Node>& nodes, const PageText& page, const PageRows& rows) {
    std::size_t n = 0;
    for (const Node& node : nodes) {
        switch (node.kind) {
            case Node::Kind::literal: n += node.text.size(); break;
            // Outside a rows section the parser admits page fields alone, so no row is needed.
            case Node::Kind::field: n += value(node.field, page, nullptr).size(); break;
            // Counted even when there are rows and the body stays hidden; the result is an
            // estimate, and a little too much does no harm.
            case Node::Kind::no_rows: n += page_size(node.children, page, rows); break;
            case Node::Kind::rows: {
                // For 200 rows with 50 literal bytes each, level and message shown once and 10000
                // text bytes, this gives 200 * (50 + 48) + 2 * 10000 = 39600. Page fields inside a
                // row are not counted.
                std::size_t literals = 0, texts = 0;
                for (const Node& child : node.children) {
                    if (child.kind == Node::Kind::literal) literals += child.text.size();
                    if (child.kind == Node::Kind::field)
                        texts += child.field == Field::level || child.field == Field::message ? 1 : 0;
                }
                // Times are at most 24 bytes in their usual form; level and message are counted
                // once for every place the row shows one of them.
                n += rows.size() * (literals + 2 * 24) + texts * rows.text_bytes();
                break;
            }
        }
    }
    return n;
}

std::string render_page(const std::vector<Node>& nodes, const PageText& page, PageRows& rows) {
    std::string out;
    const std::size_t estimate = page_size(nodes, page, rows);
    // A low estimate costs a reallocation, not correctness. An estimate of 8000 reserves 9000.
    out.reserve(estimate + estimate / 8);  // room for entities
    render_nodes(out, nodes, page, rows, nullptr);
    return out;
}

// Adapts rows that already carry their times as text. It keeps a reference, so the vector must
// outlive the render.
class TemplateRows final : public PageRows {
  public:
    explicit TemplateRows(const std::vector<LogRow>& rows) : rows_(rows) {}
    std::size_t size() const override { return rows_.size(); }
    RowText row(std::size_t index) override {
        const LogRow& r = rows_[index];
        return {r.level, r.message, r.created_at, r.timestamp};
    }
    std::size_t text_bytes() const override {
        std::size_t n = 0;
        for (const LogRow& r : rows_) n += r.level.size() + r.message.size();
        return n;
    }

  private:
    const std::vector<LogRow>& rows_;
};

// Stored entries (BotLog, or LogLine read in place): level, message, created_at.
template <typename Entry>
class StoredRows final : public PageRows {
  public:
    explicit StoredRows(std::span<const Entry> logs) : logs_(logs) {}
    std::size_t size() const override { return logs_.size(); }
    RowText row(std::size_t index) override {
        const Entry& entry = logs_[index];
        // Split once, since both time texts are written from the same fields.
        const UtcFields f = utc_fields(entry.created_at);
        return {entry.level, entry.message, write_page_time(page_time_, f), write_rfc3339_millis(live_time_, f)};
    }
    std::size_t text_bytes() const override {
        std::size_t n = 0;
        for (const Entry& entry : logs_) n += entry.level.size() + entry.message.size();
        return n;
    }

  private:
    std::span<const Entry> logs_;
    // Two buffers, because a row's two time views are in use together. The next `row` call
    // overwrites both, which is why `PageRows` limits how long views last.
    char page_time_[time_text_capacity];
    char live_time_[time_text_capacity];
};

// Whether any of the eight bytes of `word` is `c` (no false answers: the borrow of the classic
// zero-byte test only blurs which byte it was).
constexpr std::uint64_t has_byte(std::uint64_t word, unsigned char c) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    // Bytes equal to `c` become zero. For '&' (0x26), a matching byte gives 0, 0 - 1 borrows to
    // 0xFF and the high bit survives; 'a' (0x61) gives 0x47, then 0x46, and no high bit.
    const std::uint64_t x = word ^ (ones * c);
    // `~x` discards bytes whose high bit was set before the subtraction, so non-ASCII text does
    // not raise false hits.
    return (x - ones) & ~x & highs;
}

constexpr bool needs_entity(std::uint64_t word) {
    return (has_byte(word, '&') | has_byte(word, '<') | has_byte(word, '>') | has_byte(word, '"') |
            has_byte(word, '\'')) != 0;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    // Most values hold no character to replace: they are skipped a word at a time.
    const char* p = text.data();
    const std::size_t n = text.size();
    // Bytes before `done` are already in `out`; those from `done` to `i` are scanned, need no
    // change and wait to be appended in one run.
    std::size_t done = 0, i = 0;
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t word;
            // Copied because `p + i` need not be aligned for a 64-bit read. Byte order does not
            // matter, as the test only asks whether a hit exists.
            std::memcpy(&word, p + i, 8);
            if (!needs_entity(word)) {
                i += 8;
                continue;
            }
        }
        // Reached with a hit in the next 8 bytes or with fewer than 8 left. A 20-byte text without
        // special characters takes two word steps and then 4 single bytes.
        const std::size_t end = std::min(n, i + 8);
        for (; i < end; ++i) {
            std::string_view entity;
            switch (p[i]) {
                case '&': entity = "&amp;"; break;
                case '<': entity = "&lt;"; break;
                case '>': entity = "&gt;"; break;
                case '"': entity = "&quot;"; break;
                case '\'': entity = "&apos;"; break;
                // Continues the inner `for`, so an ordinary byte skips the appends below and stays
                // in the pending run.
                default: continue;
            }
            // For "a<b" this appends "a" and then the entity at `i` = 1 and sets `done` to 2; the
            // append after the loop adds "b".
            out.append(p + done, i - done);
            out += entity;
            done = i + 1;
        }
    }
    // Appends the whole text at once when nothing was replaced.
    out.append(p + done, n - done);
}

std::expected<PageTemplate, std::string> PageTemplate::parse(std::string_view text) {
    Parser parser{text, 0, {}};
    PageTemplate compiled;
    // On an error the nodes built so far are dropped with `compiled`. An empty text parses to no
    // nodes and renders as an empty page.
    if (!parser.nodes(compiled.nodes_, {}, false)) return std::unexpected(std::move(parser.error));
    return compiled;
}

std::string PageTemplate::render(const LogsTemplate& page) const {
    TemplateRows rows(page.logs);
    return render_page(nodes_, {page.bot_id, page.bot_name}, rows);
}

// `rows` is not const because reading a row may write to the implementation's scratch buffers.
std::string PageTemplate::render(std::string_view bot_id, std::string_view bot_name, PageRows& rows) const {
    return render_page(nodes_, {bot_id, bot_name}, rows);
}

std::string PageTemplate::render(std::string_view bot_id, std::string_view bot_name,
                                 std::span<const BotLog> logs) const {
    // The scratch buffers live in this local, so renders of one compiled template share no
    // changing state.
    StoredRows<BotLog> rows(logs);
    return render_page(nodes_, {bot_id, bot_name}, rows);
}

std::string PageTemplate::render(std::string_view bot_id, std::string_view bot_name,
                                 std::span<const LogLine> logs) const {
    StoredRows<LogLine> rows(logs);
    return render_page(nodes_, {bot_id, bot_name}, rows);
}

}  // namespace bot::routes
