/*
 * Converts bytes to standard padded base64 text and back. Both directions work on a 24-bit group,
 * three bytes on one side and four 6-bit characters on the other. The decoder looks characters up
 * in a table built at compile time from the encoder's alphabet, so the two cannot disagree.
 * Failures come back as error text, and empty input gives empty output both ways.
 */
#include "kube/core/base64.hpp"

#include <array>
#include <cstdint>

namespace kube {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: a character's byte value indexes its 6-bit value, and -1 marks everything
// else, '=' included.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto table = make_table();

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                          (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                          std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One or two bytes remain, placed at the top of the group with zero bits below: "M" gives
    // "TQ==", "Ma" gives "TWE=".
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (!is_space(c)) clean += c;
    // Counted after whitespace is dropped, so wrapped text passes; it also keeps clean[i + k]
    // below in range.
    if (clean.size() % 4 != 0)
        return std::unexpected("base64 text length " + std::to_string(clean.size()) + " is not a multiple of 4");
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        bool last = i + 4 == clean.size();
        int pad = 0;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = clean[i + k];
            if (c == '=') {
                // A byte needs two characters, so '=' may only fill the last two places of the
                // final group.
                if (!last || k < 2) return std::unexpected("misplaced '=' padding in base64 text");
                ++pad;
                // Shifting in zeros keeps the earlier characters in place: "TWE=" gives 0x4D6100,
                // and one pad drops the last byte.
                n <<= 6;
                continue;
            }
            if (pad > 0) return std::unexpected("misplaced '=' padding in base64 text");
            auto v = table[static_cast<unsigned char>(c)];
            if (v < 0) return std::unexpected(std::string("character '") + c + "' is not base64");
            n = (n << 6) | std::uint32_t(v);
        }
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

}  // namespace kube
