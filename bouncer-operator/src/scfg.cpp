/*
 * Quotes values and joins them into single scfg lines. directive passes each parameter through
 * word, while comment only replaces control characters, since nothing else can end a comment line.
 */
#include "scfg.hpp"

namespace bouncer::scfg {

namespace {

bool is_plain(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '/' || c == '@' || c == '=' || c == '+' || c == ',' || c == '-';
}

bool is_control(char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters,
    // which would blank out UTF-8 text.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

}  // namespace

std::string word(std::string_view value) {
    bool plain = !value.empty();
    for (char c : value)
        if (!is_plain(c)) plain = false;
    if (plain) return std::string(value);
    std::string out;
    // Two extra bytes for the quotes; escapes may still make the string grow.
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (char c : value) {
        if (is_control(c)) {
            out.push_back(' ');
            continue;
        }
        // For example, a"b is written as "a\"b".
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string directive(std::string_view name, std::initializer_list<std::string_view> params) {
    // The name is copied without quoting, so it must already be a plain word.
    std::string out(name);
    for (auto p : params) {
        out.push_back(' ');
        out += word(p);
    }
    out.push_back('\n');
    return out;
}

std::string comment(std::string_view text) {
    std::string out = "# ";
    for (char c : text) out.push_back(is_control(c) ? ' ' : c);
    out.push_back('\n');
    return out;
}

}  // namespace bouncer::scfg
