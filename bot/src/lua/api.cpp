#include "lua/api.hpp"

#include "time_text.hpp"

#include <chrono>
#include <string_view>
#include <utility>

namespace bot {

namespace {

// At p[i], a byte of 0x80 or more: the length `len` of the sequence it starts (0 when it starts
// none) and how many of its bytes are well-formed; the sequence is whole when the two agree.
// The range of the second byte rules out overlong forms, surrogates and code points past
// U+10FFFF, per the Unicode table of well-formed sequences.
std::size_t utf8_prefix(const unsigned char* p, std::size_t i, std::size_t n, std::size_t& len) {
    const unsigned char c = p[i];
    len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    std::size_t good = 0;
    if (len > 0) {
        good = 1;
        while (good < len && i + good < n) {
            const unsigned char b = p[i + good];
            const unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
            ++good;
        }
    }
    return good;
}

// Appends `text` as a JSON string; false when it is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out += '"';
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            std::size_t len = 0;
            if (utf8_prefix(p, i, n, len) != len || len == 0) return false;
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return true;
}

}  // namespace

std::string format_rfc3339_millis(pg::Timestamp t) {
    char out[time_text_capacity];
    return std::string(write_rfc3339_millis(out, utc_fields(t)));
}

std::string storable_text(std::string_view text) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c == 0) {
            out += replacement;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        const std::size_t good = utf8_prefix(p, i, n, len);
        if (len > 0 && good == len) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // One replacement per maximal ill-formed prefix, as the Unicode standard recommends.
            out += replacement;
            i += good > 0 ? good : 1;
        }
    }
    return out;
}

std::expected<std::string, std::string> to_json(const LogEntry& entry) {
    // Made for every entry a stream sends: written directly, without a JSON document in between.
    std::string out;
    out.reserve(64 + entry.bot_id.size() + entry.level.size() + entry.message.size() + entry.message.size() / 8 +
                entry.timestamp.size());
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"{\"bot_id\":", &entry.bot_id},
        {",\"level\":", &entry.level},
        {",\"message\":", &entry.message},
        {",\"timestamp\":", &entry.timestamp},
    };
    for (const auto& [key, value] : fields) {
        out += key;
        if (!append_json_string(out, *value))
            return std::unexpected("field " + std::string(key.substr(key.find('"'), key.rfind('"') - key.find('"') + 1)) + " is not valid UTF-8");
    }
    out += '}';
    return out;
}

}  // namespace bot
