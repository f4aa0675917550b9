#pragma once
// IRC messages with IRCv3 tags: parsing what a server sends and writing what a client sends.
//
//   auto m = bot::irc::parse("@time=2024-01-01T00:00:00.000Z :nick!u@h PRIVMSG #c :hi there");
//   m->command == "PRIVMSG", m->params == {"#c", "hi there"}, m->tag("time") == "2024-..."
//
//   auto line = bot::irc::serialize({.command = "PRIVMSG", .params = {"#c", "hello"}});
//   *line == "PRIVMSG #c :hello\r\n"
//
// Limits: the tags section (from '@' to the space after it) may hold 8191 bytes in what a server
// sends and 4094 in what a client sends; the rest of a line 510 bytes before CR LF. Tag values
// are unescaped on parse and escaped on serialise (\: ; \s space, \\ backslash, \r, \n); a
// repeated tag key keeps its last value. The serialiser never repairs a message: CR, LF or NUL
// anywhere, an empty or spaced middle parameter, or a line over the limit is an error, so what
// it returns is always exactly one line. `strip_line_breaks` is the repair for text of unknown
// origin (a script's), `truncate_utf8` the cut that keeps UTF-8 whole.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bot::irc {

inline constexpr std::size_t kMaxServerTagsBytes = 8191;
inline constexpr std::size_t kMaxClientTagsBytes = 4094;
// The part of a line after its tags, CR LF included.
inline constexpr std::size_t kMaxLineBytes = 512;
// What a reader must accept before it gives up on a line (tags, rest and CR LF).
inline constexpr std::size_t kMaxReadLineBytes = kMaxServerTagsBytes + kMaxLineBytes;

struct Tag {
    std::string key;    // with its optional '+' (client-only) and vendor prefix
    std::string value;  // unescaped; empty when the tag had no value

    friend bool operator==(const Tag&, const Tag&) = default;
};

struct Message {
    std::vector<Tag> tags;
    std::string source;  // without the ':'; empty when the line had none
    std::string command;  // as sent; numerics are three digits
    std::vector<std::string> params;  // the trailing parameter is the last one

    // The value of tag `key`, if the message carries it.
    std::optional<std::string_view> tag(std::string_view key) const;
    // params[i], or "" when there is no such parameter.
    std::string_view param(std::size_t i) const;

    friend bool operator==(const Message&, const Message&) = default;
};

// nick!user@host; a server name lands in `nick` with the other two empty.
struct Source {
    std::string_view nick;
    std::string_view user;
    std::string_view host;
};
Source parse_source(std::string_view source);

enum class ParseErrorKind { empty, too_long, bad_tags, bad_source, no_command, bad_command, bad_character };

struct ParseError {
    ParseErrorKind kind;
    std::string detail;
    // "malformed line: no command"
    std::string text() const;
};

// One line as a server sends it; a trailing CR LF (or LF) is ignored.
std::expected<Message, ParseError> parse(std::string_view line);

struct SerializeError {
    std::string detail;
    // "cannot send line: parameter 1 holds a space"
    std::string text() const;
};

// The line with its CR LF, within the client limits.
std::expected<std::string, SerializeError> serialize(const Message& message);

std::string escape_tag_value(std::string_view value);
std::string unescape_tag_value(std::string_view value);

// `text` without CR, LF and NUL.
std::string strip_line_breaks(std::string_view text);
// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence (a stray byte counts as one character).
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// Channel names as this client accepts them: a '#', '&', '+' or '!' first, at most 200 bytes,
// and none of space, comma, BEL, CR, LF, NUL.
bool is_channel_name(std::string_view name);
// A nick or channel that can stand as a PRIVMSG/NOTICE target: non-empty, at most 200 bytes,
// no space, comma, CR, LF, NUL, and not starting with ':'.
bool is_target(std::string_view target);

}  // namespace bot::irc
