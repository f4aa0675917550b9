#pragma once
// Byte classes of the URL Standard. Every set here holds all bytes >= 0x80, so encoding the
// bytes of valid UTF-8 one by one is the same as UTF-8 percent-encoding its code points.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace url::detail {

using ByteSet = std::array<bool, 256>;

constexpr ByteSet make_set(std::string_view extra, bool c0_and_high = true) {
    ByteSet set{};
    if (c0_and_high) {
        for (int c = 0; c < 0x20; ++c) set[c] = true;
        for (int c = 0x7f; c < 0x100; ++c) set[c] = true;
    }
    for (char c : extra) set[static_cast<unsigned char>(c)] = true;
    return set;
}

inline constexpr ByteSet c0_control_set = make_set("");
inline constexpr ByteSet fragment_set = make_set(" \"<>`");
inline constexpr ByteSet query_set = make_set(" \"#<>");
inline constexpr ByteSet special_query_set = make_set(" \"#<>'");
inline constexpr ByteSet path_set = make_set(" \"#<>?^`{}");
inline constexpr ByteSet userinfo_set = make_set(" \"#<>?^`{}/:;=@[\\]|");

// U+0000, tab, LF, CR, space, # / : < > ? @ [ \ ] ^ |
inline constexpr ByteSet forbidden_host = [] {
    ByteSet set = make_set(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17), false);
    return set;
}();
// The forbidden host code points, C0 controls, % and DEL.
inline constexpr ByteSet forbidden_domain = [] {
    ByteSet set = forbidden_host;
    for (int c = 0; c < 0x20; ++c) set[c] = true;
    set['%'] = true;
    set[0x7f] = true;
    return set;
}();

constexpr bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
constexpr char to_lower(char c) {
    return static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
}

inline void append_encoded(std::string& out, std::string_view in, const ByteSet& set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::size_t run = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        auto byte = static_cast<unsigned char>(in[i]);
        if (!set[byte]) continue;
        out.append(in.data() + run, i - run);
        char enc[3] = {'%', digits[byte >> 4], digits[byte & 15]};
        out.append(enc, 3);
        run = i + 1;
    }
    out.append(in.data() + run, in.size() - run);
}

// Replaces every ill-formed UTF-8 subsequence with U+FFFD the way the Encoding Standard's
// UTF-8 decoder does (one replacement per maximal subpart). Returns false, leaving `out`
// untouched, when `in` is already valid.
bool replace_invalid_utf8(std::string_view in, std::string& out);

}  // namespace url::detail
