/*
 * Writes block-style YAML by appending to one string, with the nesting depth as the only structure
 * it tracks. Each entry goes through key(), which places the indentation or a sequence dash, and
 * string values go through the quoting function. Nothing checks the calls: every begin,
 * begin_sequence and item needs its own end(), and the text is taken once at the end.
 */
#include "yaml_writer.hpp"

#include <charconv>

namespace network_operator::resources {

// Plain bytes are copied in runs, and only an escape interrupts them. For a"b the quote at index 1
// flushes a, appends \" and moves run to 2; the final append adds b. Other UTF-8 passes through
// unchanged, and a multi-byte sequence cut off at the end is copied as it is.
void append_yaml_quoted(std::string& out, std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        const char* escape = nullptr;
        char byte_escape[5] = {'\\', 'x', 0, 0, 0};
        std::size_t skip = 1;
        if (c == '"') {
            escape = "\\\"";
        } else if (c == '\\') {
            escape = "\\\\";
        } else if (c == '\n') {
            escape = "\\n";
        } else if (c == '\t') {
            escape = "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // The two hex digits are the high and low half of the byte, so 0x1B becomes \x1B. The
            // array's last zero ends the string for the append below.
            byte_escape[2] = HEX[c >> 4];
            byte_escape[3] = HEX[c & 15];
            escape = byte_escape;
        } else if (c == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x85) {
            // NEL, which a YAML parser folds like a line break.
            escape = "\\u0085";
            skip = 2;
        } else if (c == 0xe2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(value[i + 2]) == 0xa8 || static_cast<unsigned char>(value[i + 2]) == 0xa9)) {
            // The Unicode line and paragraph separators, likewise.
            escape = static_cast<unsigned char>(value[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            skip = 3;
        } else if (c == 0xef && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0xbb &&
                   static_cast<unsigned char>(value[i + 2]) == 0xbf) {
            // A byte order mark inside a document is not allowed as plain content.
            escape = "\\uFEFF";
            skip = 3;
        }
        if (escape == nullptr) continue;
        out.append(value.data() + run, i - run);
        out += escape;
        // Steps over the rest of a multi-byte sequence; the loop's own increment covers its last
        // byte.
        i += skip - 1;
        run = i + 1;
    }
    out.append(value.data() + run, value.size() - run);
    out += '"';
}

void YamlWriter::indent() { out_.append(static_cast<std::size_t>(depth_) * 2, ' '); }

void YamlWriter::key(std::string_view k, bool quoted) {
    // Example: a sequence opened at depth 0 makes the depth 1, and item() makes it 2. The first
    // key is then written after two spaces and "- ", starting in column 4, which is where the
    // item's later keys land with their indent of 2 * 2.
    if (pending_dash_) {
        // The first entry of a sequence item shares the "- " line; its depth is the item's.
        out_.append(static_cast<std::size_t>(depth_ - 1) * 2, ' ');
        out_ += "- ";
        pending_dash_ = false;
    } else {
        indent();
    }
    if (quoted) {
        append_yaml_quoted(out_, k);
    } else {
        out_ += k;
    }
    out_ += ':';
}

void YamlWriter::begin(std::string_view k) {
    key(k, false);
    out_ += '\n';
    ++depth_;
}

void YamlWriter::begin_quoted(std::string_view k) {
    key(k, true);
    out_ += '\n';
    ++depth_;
}

void YamlWriter::text(std::string_view k, std::string_view value) {
    key(k, false);
    out_ += ' ';
    append_yaml_quoted(out_, value);
    out_ += '\n';
}

void YamlWriter::number(std::string_view k, std::uint64_t value) {
    key(k, false);
    // The largest 64-bit value has 20 digits, so the conversion always fits.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_ += ' ';
    out_.append(digits, end);
    out_ += '\n';
}

void YamlWriter::flag(std::string_view k, bool value) {
    key(k, false);
    out_ += value ? " true\n" : " false\n";
}

void YamlWriter::empty_map_quoted(std::string_view k) {
    key(k, true);
    out_ += " {}\n";
}

void YamlWriter::texts(std::string_view k, std::initializer_list<std::string_view> values) {
    key(k, false);
    out_ += '\n';
    // The entries sit one level below the key through the two extra spaces, so the depth is
    // untouched and no end() follows.
    for (const auto v : values) {
        indent();
        out_ += "  - ";
        append_yaml_quoted(out_, v);
        out_ += '\n';
    }
}

// Writes nothing yet: the dash appears with the item's first key, so an item needs at least one
// entry before its end().
void YamlWriter::item() {
    pending_dash_ = true;
    ++depth_;
}

}  // namespace network_operator::resources
