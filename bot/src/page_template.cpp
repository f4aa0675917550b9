#include "page_template.hpp"

#include <algorithm>

#include "routes/logs.hpp"

namespace bot::routes {

namespace {

using Node = PageTemplate::Node;
using Field = PageTemplate::Field;

struct Name {
    std::string_view name;
    Field field;
    bool row;  // only inside the rows section
};
constexpr Name names[] = {
    {"bot_id", Field::bot_id, false},       {"bot_name", Field::bot_name, false},
    {"level", Field::level, true},          {"message", Field::message, true},
    {"created_at", Field::created_at, true}, {"timestamp", Field::timestamp, true},
};

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

struct Parser {
    std::string_view text;
    std::size_t pos = 0;
    std::string error;

    std::string where() const { return " at offset " + std::to_string(pos); }

    // Parses up to the end or up to `{{/close}}` (consumed); false on an error.
    bool nodes(std::vector<Node>& out, std::string_view close, bool in_rows) {
        for (;;) {
            const auto open = text.find("{{", pos);
            if (open == std::string_view::npos) {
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
            const char sigil = open + 2 < end ? text[open + 2] : '\0';
            const bool section = sigil == '#' || sigil == '^' || sigil == '/';
            const auto name = trim(text.substr(open + 2 + (section ? 1 : 0), end - open - 2 - (section ? 1 : 0)));
            // A section tag alone on its line takes the line with it.
            auto literal_end = open;
            auto next = end + 2;
            if (section) {
                const auto line_start = text.rfind('\n', open == 0 ? 0 : open - 1);
                const auto from = line_start == std::string_view::npos || open == 0 ? 0 : line_start + 1;
                const auto line_end = text.find('\n', next);
                const auto to = line_end == std::string_view::npos ? text.size() : line_end;
                if ((from == 0 || text[from - 1] == '\n') && blank(text.substr(from, open - from)) &&
                    blank(text.substr(next, to - next))) {
                    literal_end = std::max(from, pos);
                    next = line_end == std::string_view::npos ? text.size() : line_end + 1;
                }
            }
            literal(out, text.substr(pos, literal_end - pos));
            pos = next;
            if (sigil == '/') {
                if (name != close) {
                    error = "unexpected {{/" + std::string(name) + "}}" + where();
                    return false;
                }
                return true;
            }
            if (section) {
                if (name != "logs" || in_rows) {
                    error = "unknown section \"" + std::string(name) + "\"" + where();
                    return false;
                }
                Node node{sigil == '#' ? Node::Kind::rows : Node::Kind::no_rows, {}, {}, {}};
                if (!nodes(node.children, name, sigil == '#')) return false;
                out.push_back(std::move(node));
                continue;
            }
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
        if (!s.empty()) out.push_back(Node{Node::Kind::literal, std::string(s), {}, {}});
    }
};

std::string_view value(Field field, const LogsTemplate& page, const LogRow* row) {
    switch (field) {
        case Field::bot_id: return page.bot_id;
        case Field::bot_name: return page.bot_name;
        case Field::level: return row->level;
        case Field::message: return row->message;
        case Field::created_at: return row->created_at;
        case Field::timestamp: return row->timestamp;
    }
    return {};
}

void render_nodes(std::string& out, const std::vector<Node>& nodes, const LogsTemplate& page, const LogRow* row) {
    for (const Node& node : nodes) {
        switch (node.kind) {
            case Node::Kind::literal: out += node.text; break;
            case Node::Kind::field: append_escaped(out, value(node.field, page, row)); break;
            case Node::Kind::rows:
                for (const LogRow& r : page.logs) render_nodes(out, node.children, page, &r);
                break;
            case Node::Kind::no_rows:
                if (page.logs.empty()) render_nodes(out, node.children, page, row);
                break;
        }
    }
}

std::size_t literal_size(const std::vector<Node>& nodes) {
    std::size_t n = 0;
    for (const Node& node : nodes) n += node.text.size() + literal_size(node.children);
    return n;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&apos;"; break;
            default: continue;
        }
        out.append(text.substr(done, i - done));
        out += entity;
        done = i + 1;
    }
    out.append(text.substr(done));
}

std::expected<PageTemplate, std::string> PageTemplate::parse(std::string_view text) {
    Parser parser{text, 0, {}};
    PageTemplate compiled;
    if (!parser.nodes(compiled.nodes_, {}, false)) return std::unexpected(std::move(parser.error));
    return compiled;
}

std::string PageTemplate::render(const LogsTemplate& page) const {
    std::string out;
    std::size_t estimate = literal_size(nodes_) * 2 + page.bot_name.size() * 2;
    for (const LogRow& row : page.logs)
        estimate += 160 + row.level.size() * 2 + row.message.size() + row.created_at.size() + row.timestamp.size();
    out.reserve(estimate + estimate / 8);
    render_nodes(out, nodes_, page, nullptr);
    return out;
}

}  // namespace bot::routes
