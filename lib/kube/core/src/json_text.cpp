#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/json_io.hpp"
#include "kube/core/text_scan.hpp"

namespace kube::json_io {

namespace {

// The length of the UTF-8 sequence at `s[i]`, or 0 when it is not a valid one (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;
        if (c == 0xED && b(1) > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;
        if (c == 0xF4 && b(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

// Written through a pointer into room made ahead (the text and an eighth more, grown as escapes
// need it), then cut to what was written: configuration texts put an escape every few bytes,
// and a string append per escape cost more than the escaping.
void append_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const std::size_t first = text_scan::next_special(text, 0);
    if (first == text.size()) {  // most texts: nothing to escape
        const std::size_t at = out.size();
        out.append(text.size() + 2, '"');
        std::char_traits<char>::copy(out.data() + at + 1, text.data(), text.size());
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + text.size() + text.size() / 8 + 16);
    char* p = out.data() + at;
    // Room for `n` more bytes; the string may move. It grows by a share of this text, never of
    // all of `out`: resize writes every byte it adds, and `out` may be a long document already.
    const auto room = [&out, &p, &text](std::size_t n) {
        const auto used = static_cast<std::size_t>(p - out.data());
        if (out.size() - used < n) {
            out.resize(used + n + text.size() / 4 + 16);
            p = out.data() + used;
        }
    };
    const auto copy = [&p, &room](const char* from, std::size_t n) {
        room(n);
        std::memcpy(p, from, n);
        p += n;
    };
    const auto pair = [&p, &room](char second) {
        room(2);
        p[0] = '\\';
        p[1] = second;
        p += 2;
    };
    *p++ = '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = first; i < text.size(); i = text_scan::next_special(text, i)) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (const std::size_t n = utf8_length(text, i); n > 0) {
                i += n;
                continue;
            }
        }
        copy(text.data() + run, i - run);
        switch (c) {
        case '"': pair('"'); break;
        case '\\': pair('\\'); break;
        case '\b': pair('b'); break;
        case '\f': pair('f'); break;
        case '\n': pair('n'); break;
        case '\r': pair('r'); break;
        case '\t': pair('t'); break;
        default:
            if (c < 0x20) {
                const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
                copy(escape, sizeof escape);
            } else {
                copy("\xEF\xBF\xBD", 3);
            }
        }
        ++i;
        run = i;
    }
    copy(text.data() + run, text.size() - run);
    room(1);
    *p++ = '"';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

namespace {
// "JS": the subtype that marks a binary value as raw JSON text.
constexpr std::uint64_t RAW_JSON = 0x4a53;
}  // namespace

nlohmann::json raw_json(std::string_view text) {
    return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), RAW_JSON);
}

std::optional<std::string_view> raw_json_text(const nlohmann::json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != RAW_JSON) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace {
// `,"key":` (the comma unless first), in one step for the usual key that needs no escape.
void append_member_name(std::string& out, std::string_view key, bool comma) {
    if (text_scan::next_special(key, 0) != key.size()) {
        if (comma) out += ',';
        append_string(out, key);
        out += ':';
        return;
    }
    const std::size_t at = out.size();
    out.append((comma ? 1 : 0) + key.size() + 3, '"');
    char* p = out.data() + at;
    if (comma) *p++ = ',';
    std::char_traits<char>::copy(p + 1, key.data(), key.size());
    p[key.size() + 2] = ':';
}
}  // namespace

void append_tree(std::string& out, const nlohmann::json& value) {
    using nlohmann::json;
    using namespace std::string_view_literals;
    switch (value.type()) {
    case json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
            append_member_name(out, key, !first);
            first = false;
            append_tree(out, member);
        }
        out += '}';
        return;
    }
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value.get_ref<const json::array_t&>()) {
            if (!first) out += ',';
            first = false;
            append_tree(out, item);
        }
        out += ']';
        return;
    }
    case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::boolean: out += value.get<bool>() ? "true"sv : "false"sv; return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
        char digits[24];
        const auto end = value.is_number_unsigned()
                             ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                             : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
        out.append(digits, static_cast<std::size_t>(end - digits));
        return;
    }
    // Fractions are rare in these documents; nlohmann's own form keeps their text as it was.
    case json::value_t::number_float: out += value.dump(); return;
    case json::value_t::binary:
        if (auto text = raw_json_text(value)) {
            out.append(*text);
            return;
        }
        out += "null"sv;
        return;
    case json::value_t::discarded:
    case json::value_t::null: out += "null"sv; return;
    }
}

}  // namespace kube::json_io
