#pragma once
// Byte classes of the URL Standard. Every set here holds all bytes >= 0x80, so encoding the
// bytes of valid UTF-8 one by one is the same as UTF-8 percent-encoding its code points.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace url::detail {

// 1 for the bytes of the set; also the shape of the parser's class tables (bit masks per byte).
using ByteSet = std::array<unsigned char, 256>;

constexpr ByteSet make_set(std::string_view extra, bool c0_and_high = true) {
    ByteSet set{};
    if (c0_and_high) {
        for (int c = 0; c < 0x20; ++c) set[c] = 1;
        for (int c = 0x7f; c < 0x100; ++c) set[c] = 1;
    }
    for (char c : extra) set[static_cast<unsigned char>(c)] = 1;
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
    for (int c = 0; c < 0x20; ++c) set[c] = 1;
    set['%'] = 1;
    set[0x7f] = 1;
    return set;
}();

constexpr bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
constexpr char to_lower(char c) {
    return static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
}

// The first index at or after `from` (or `in.size()`) whose byte's class has a bit of `stop`;
// the classes of the bytes before it are ORed into `seen`. Most URL text is plain and this is
// where the parser spends its time, so it takes eight bytes a step: their classes packed in a
// word, the first stopping byte found by counting zero bits (no byte-wise loop to mispredict).
inline std::size_t scan(std::string_view in, std::size_t from, const ByteSet& classes, unsigned char stop,
                        unsigned char& seen) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    const std::uint64_t stops = 0x0101010101010101u * stop;
    auto classes_of = [&](std::size_t at) {  // the eight bytes from `at`, first in the low byte
        std::uint64_t w = 0;
        for (int k = 0; k < 8; ++k) w |= std::uint64_t{classes[s[at + k]]} << (8 * k);
        return w;
    };
    std::uint64_t acc = 0;
    std::size_t i = from;
    while (i < n) {
        std::uint64_t w;
        if (i + 8 <= n) {
            w = classes_of(i);
        } else if (n >= 8) {  // the last eight bytes, without those already seen
            w = classes_of(n - 8) >> (8 * (8 - (n - i)));
        } else {
            w = 0;
            for (std::size_t k = 0; i + k < n; ++k) w |= std::uint64_t{classes[s[i + k]]} << (8 * k);
        }
        if (const std::uint64_t hit = w & stops; hit != 0) {
            const int j = std::countr_zero(hit) / 8;
            acc |= w & ((std::uint64_t{1} << (8 * j)) - 1);
            i += static_cast<std::size_t>(j);
            break;
        }
        acc |= w;
        i = std::min(i + 8, n);
    }
    acc |= acc >> 32;
    acc |= acc >> 16;
    acc |= acc >> 8;
    seen |= static_cast<unsigned char>(acc);
    return i;
}

inline void append_percent(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const char enc[3] = {'%', digits[byte >> 4], digits[byte & 15]};
    out.append(enc, 3);
}

inline void append_encoded(std::string& out, std::string_view in, const ByteSet& set) {
    unsigned char ignored = 0;
    std::size_t run = 0;
    for (std::size_t i = scan(in, 0, set, 1, ignored); i < in.size(); i = scan(in, i + 1, set, 1, ignored)) {
        out.append(in.data() + run, i - run);
        append_percent(out, static_cast<unsigned char>(in[i]));
        run = i + 1;
    }
    out.append(in.data() + run, in.size() - run);
}

// Decimal digits of `n`.
inline void append_number(std::string& out, std::uint32_t n) {
    char digits[10];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    out.append(p, static_cast<std::size_t>(digits + sizeof digits - p));
}

// Replaces every ill-formed UTF-8 subsequence with U+FFFD the way the Encoding Standard's
// UTF-8 decoder does (one replacement per maximal subpart). Returns false, leaving `out`
// untouched, when `in` is already valid.
bool replace_invalid_utf8(std::string_view in, std::string& out);

}  // namespace url::detail
