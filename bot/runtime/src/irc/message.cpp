/*
 * Converts between raw IRC lines and Message values, with helpers that make or check text for such
 * lines. parse cuts a line from left to right into tags, source, command and parameters, while
 * serialize writes them back in the same order and ends the line with CR LF. Both apply the same
 * key and command checks and return a failure as the error side of std::expected. Tag values are
 * unescaped on the way in and escaped on the way out. No state is kept between calls.
 */
#include "bot/irc/message.hpp"

#include <algorithm>

namespace bot::irc {

namespace {

bool is_tag_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// [+][vendor/]name; vendor is a host name, name letters, digits and '-'.
bool is_tag_key(std::string_view key) {
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    // Splitting at the last '/' leaves any earlier slash in the vendor, where the character check
    // rejects it: a/b/c fails, example.com/id passes.
    auto slash = key.rfind('/');
    if (slash != std::string_view::npos) {
        auto vendor = key.substr(0, slash);
        if (vendor.empty()) return false;
        for (char c : vendor)
            if (!is_tag_key_char(c) && c != '.') return false;
        key.remove_prefix(slash + 1);
    }
    // all_of is true for an empty range, so without this test "+" and "example.com/" would pass as
    // keys.
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), is_tag_key_char);
}

// Accepts exactly three digits, such as 001, or letters alone in either case. All-digit words are
// settled by length, so 42 fails there; a mix such as P1 fails the letter test.
bool is_command(std::string_view command) {
    if (command.empty()) return false;
    if (std::all_of(command.begin(), command.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return command.size() == 3;
    return std::all_of(command.begin(), command.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The explicit length 3 keeps the NUL in the search set; a view built from the bare literal would
// stop before it.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Cuts the first word off rest and also drops the run of spaces after it, so the next call starts
// on a word. A leading space would give an empty word, so callers strip those first. With no space
// left, the whole of rest is the word and rest becomes empty.
std::string_view next_word(std::string_view& rest) {
    auto end = rest.find(' ');
    auto word = rest.substr(0, end);
    rest = end == rest.npos ? std::string_view{} : rest.substr(end + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return word;
}

// Splits on ';' and then on the first '=', so a value may itself contain '='. A key without '='
// gets an empty value, the same as "key=". One bad key fails the whole list.
std::expected<std::vector<Tag>, ParseError> parse_tags(std::string_view text) {
    std::vector<Tag> tags;
    while (!text.empty()) {
        auto end = text.find(';');
        auto item = text.substr(0, end);
        text = end == text.npos ? std::string_view{} : text.substr(end + 1);
        if (item.empty()) continue;  // "a;;b" and a trailing ';' carry nothing
        auto eq = item.find('=');
        auto key = item.substr(0, eq);
        if (!is_tag_key(key)) return std::unexpected(ParseError{ParseErrorKind::bad_tags, "invalid tag key"});
        std::string value = eq == item.npos ? std::string{} : unescape_tag_value(item.substr(eq + 1));
        // A repeated key keeps its first position but takes the last value: "a=1;b=2;a=3" gives
        // a=3, b=2.
        auto same = std::find_if(tags.begin(), tags.end(), [&](const Tag& t) { return t.key == key; });
        if (same != tags.end())
            same->value = std::move(value);
        else
            tags.push_back({std::string(key), std::move(value)});
    }
    return tags;
}

}  // namespace

// nullopt means the tag is absent, while a tag without a value gives an empty view. The view
// points into this message, so it must not outlive it or a change to its tags.
std::optional<std::string_view> Message::tag(std::string_view key) const {
    for (const auto& t : tags)
        if (t.key == key) return std::string_view(t.value);
    return std::nullopt;
}

// An index past the end gives an empty view, so callers cannot tell a missing parameter from an
// empty one.
std::string_view Message::param(std::size_t i) const {
    return i < params.size() ? std::string_view(params[i]) : std::string_view{};
}

Source parse_source(std::string_view source) {
    Source s;
    auto bang = source.find('!');
    // The search for '@' starts at the '!' when there is one. For nick!user@host, bang is 4 and at
    // is 9, so user is the 4 characters from index 5. npos is the largest value, so std::min below
    // picks whichever separator exists, or the whole source if neither does.
    auto at = source.find('@', bang == source.npos ? 0 : bang);
    s.nick = source.substr(0, std::min(bang, at));
    if (bang != source.npos) s.user = source.substr(bang + 1, at == source.npos ? source.npos : at - bang - 1);
    if (at != source.npos) s.host = source.substr(at + 1);
    return s;
}

std::string ParseError::text() const {
    std::string_view what;
    switch (kind) {
        case ParseErrorKind::empty: what = "empty line"; break;
        case ParseErrorKind::too_long: what = "line too long"; break;
        case ParseErrorKind::bad_tags: what = "bad tags"; break;
        case ParseErrorKind::bad_source: what = "bad source"; break;
        case ParseErrorKind::no_command: what = "no command"; break;
        case ParseErrorKind::bad_command: what = "bad command"; break;
        case ParseErrorKind::bad_character: what = "bad character"; break;
    }
    std::string out = "malformed line: " + std::string(what);
    if (!detail.empty()) out += " (" + detail + ")";
    return out;
}

std::expected<Message, ParseError> parse(std::string_view line) {
    // LF goes first because it hides the CR before it. Lines ending in a bare LF are accepted too.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != line.npos)
        return std::unexpected(ParseError{ParseErrorKind::bad_character, "CR, LF or NUL inside the line"});

    Message m;
    std::string_view rest = line;
    if (rest.starts_with('@')) {
        auto space = rest.find(' ');
        // The limit counts the '@' and the closing space. In "@a=1 PING" the space is at 4, so
        // tags_len is 5 and parse_tags gets the 3 characters a=1.
        auto tags_len = space == rest.npos ? rest.size() : space + 1;
        if (tags_len > kMaxServerTagsBytes)
            return std::unexpected(ParseError{ParseErrorKind::too_long, "tags over 8191 bytes"});
        auto tags = parse_tags(rest.substr(1, space == rest.npos ? rest.npos : space - 1));
        if (!tags) return std::unexpected(tags.error());
        m.tags = std::move(*tags);
        rest = space == rest.npos ? std::string_view{} : rest.substr(space + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    // The 2 stands for the CR LF, which counts towards the limit even though it was stripped
    // above.
    if (rest.size() + 2 > kMaxLineBytes)
        return std::unexpected(ParseError{ParseErrorKind::too_long, "over 512 bytes without tags"});
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Only a line with no content at all is reported as empty; one with just spaces or tags falls
    // through to no_command.
    if (rest.empty() && line.empty()) return std::unexpected(ParseError{ParseErrorKind::empty, {}});

    if (rest.starts_with(':')) {
        auto source = next_word(rest).substr(1);
        if (source.empty()) return std::unexpected(ParseError{ParseErrorKind::bad_source, "empty source"});
        m.source = source;
    }
    auto command = next_word(rest);
    if (command.empty()) return std::unexpected(ParseError{ParseErrorKind::no_command, {}});
    if (!is_command(command)) return std::unexpected(ParseError{ParseErrorKind::bad_command, std::string(command)});
    m.command = command;
    while (!rest.empty()) {
        // A leading ':' makes everything after it the last parameter, spaces included: "PRIVMSG #a
        // :hi there" gives "#a" and "hi there". A lone ':' gives an empty parameter.
        if (rest.front() == ':') {
            m.params.emplace_back(rest.substr(1));
            break;
        }
        m.params.emplace_back(next_word(rest));
    }
    return m;
}

std::string SerializeError::text() const { return "cannot send line: " + detail; }

// Builds the line piece by piece and gives up at the first part that would not read back as the
// same field, so no partial line is returned.
std::expected<std::string, SerializeError> serialize(const Message& m) {
    std::string out;
    if (!m.tags.empty()) {
        out += '@';
        bool first = true;
        for (const auto& t : m.tags) {
            if (!is_tag_key(t.key)) return std::unexpected(SerializeError{"invalid tag key"});
            if (!first) out += ';';
            first = false;
            out += t.key;
            if (!t.value.empty()) {
                out += '=';
                out += escape_tag_value(t.value);
            }
        }
        out += ' ';
        if (out.size() > kMaxClientTagsBytes) return std::unexpected(SerializeError{"tags over 4094 bytes"});
    }
    // Tags have their own limit, so the length check at the end measures only from here.
    auto body_start = out.size();
    if (!m.source.empty()) {
        // A space would end the source early and turn its remainder into the command.
        if (has_line_break(m.source) || m.source.find(' ') != m.source.npos)
            return std::unexpected(SerializeError{"invalid source"});
        out += ':';
        out += m.source;
        out += ' ';
    }
    if (!is_command(m.command)) return std::unexpected(SerializeError{"invalid command"});
    out += m.command;
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        const auto& p = m.params[i];
        auto index = std::to_string(i + 1);
        if (has_line_break(p)) return std::unexpected(SerializeError{"parameter " + index + " holds CR, LF or NUL"});
        bool last = i + 1 == m.params.size();
        // These values survive only behind a ':' prefix, which runs to the end of the line, so
        // they are allowed only as the last parameter. Elsewhere an empty one would vanish and one
        // with a space would split in two.
        bool needs_trailing = p.empty() || p.front() == ':' || p.find(' ') != p.npos;
        if (needs_trailing && !last) {
            if (p.empty()) return std::unexpected(SerializeError{"parameter " + index + " is empty"});
            if (p.front() == ':') return std::unexpected(SerializeError{"parameter " + index + " starts with ':'"});
            return std::unexpected(SerializeError{"parameter " + index + " holds a space"});
        }
        out += ' ';
        if (needs_trailing) out += ':';
        out += p;
    }
    out += "\r\n";
    if (out.size() - body_start > kMaxLineBytes) return std::unexpected(SerializeError{"line over 512 bytes"});
    return out;
}

std::string escape_tag_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case ';': out += "\\:"; break;
            case ' ': out += "\\s"; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

// Works in one pass so that each backslash consumes exactly one character: an escaped backslash
// followed by s yields a backslash and an s, not a space.
std::string unescape_tag_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == value.size()) break;  // a lone trailing backslash is dropped
        switch (value[i]) {
            case ':': out += ';'; break;
            case 's': out += ' '; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            default: out += value[i];  // "\\" and any other escaped character stand for themselves
        }
    }
    return out;
}

// Removes the characters that serialize refuses in parameters, putting nothing in their place, so
// words on either side of a break are joined.
std::string strip_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n' && c != '\0') out += c;
    return out;
}

// Returns a view of at most max_bytes bytes without splitting a valid UTF-8 character. With bytes
// 61 C3 A9 and a limit of 2, the byte at index 2 is a continuation byte, so lead steps back to C3
// at 1 and only 61 is kept. If the byte at the limit starts a character, the cut is already clean.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the lead byte of the cut character, then check that
    // the character fits whole.
    std::size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    if (lead != end) return text.substr(0, lead);
    return text.substr(0, end);
}

bool is_target(std::string_view target) {
    // A leading ':' would make the target read as a trailing parameter.
    if (target.empty() || target.size() > 200 || target.front() == ':') return false;
    // A comma separates targets in IRC, so a name holding one would address several. The length 5
    // counts the NUL.
    return target.find_first_of(std::string_view(" ,\r\n\0", 5)) == target.npos;
}

bool is_channel_name(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    // Requiring one of these prefixes also rules out a leading ':'.
    if (name.front() != '#' && name.front() != '&' && name.front() != '+' && name.front() != '!') return false;
    return name.find_first_of(std::string_view(" ,\a\r\n\0", 6)) == name.npos;
}

}  // namespace bot::irc
