// Domain to ASCII without ICU for the domains whose answer needs no mapping tables: every
// non-ASCII code point a lower-case letter of a common script that UTS #46 keeps as it is.

#include <array>
#include <cstdint>
#include <string>

#include "charsets.hpp"
#include "host.hpp"

namespace url::detail {
namespace {

// Code points that UTS #46 (nontransitional, as the URL Standard asks) maps to themselves as
// valid, that no neighbour in this set can compose with under NFC, and whose bidirectional
// class is L: a domain made of them and ASCII is not a Bidi domain name, holds no joiner, and
// each label is its own mapped form. The ranges are the lower-case letters of Latin-1 (and
// sharp s), Greek (and final sigma) and Cyrillic, hiragana, katakana, CJK unified ideographs
// and Hangul syllables.
constexpr bool kept_as_is(char32_t c) {
    return (c >= 0xE0 && c <= 0xFF && c != 0xF7) || c == 0xDF || (c >= 0x3B1 && c <= 0x3C9) ||
           (c >= 0x430 && c <= 0x45F) || (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30F6) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3);
}

// Punycode (RFC 3492) of one label's code points, appended after "xn--". The label is at most
// 255 bytes long, which keeps every number here far below 2^32.
void append_punycode(std::string& out, const char32_t* cps, std::size_t count) {
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
    auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    out += "xn--";
    std::uint32_t basic = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (cps[i] < 0x80) {
            out += static_cast<char>(cps[i]);
            ++basic;
        }
    if (basic > 0) out += '-';
    std::uint32_t n = 0x80, delta = 0, bias = 72;
    for (std::uint32_t handled = basic; handled < count;) {
        std::uint32_t m = 0xffffffffu;
        for (std::size_t i = 0; i < count; ++i)
            if (cps[i] >= n && cps[i] < m) m = cps[i];
        delta += (m - n) * (handled + 1);
        n = m;
        for (std::size_t i = 0; i < count; ++i) {
            if (cps[i] < n) ++delta;
            if (cps[i] != n) continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = base;; k += base) {
                const std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
                if (q < t) break;
                out += digit(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            out += digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
}

}  // namespace

bool simple_to_ascii(std::string_view domain, std::string& out) {
    if (domain.size() > 255) return false;
    const std::size_t start = out.size();
    std::array<char32_t, 255> label;
    std::size_t count = 0;
    bool ascii_label = true;
    auto finish_label = [&] {
        // "xn--" in front means Punycode to check (ICU's work), whatever follows.
        if (count >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' && label[3] == '-') return false;
        if (ascii_label)
            for (std::size_t i = 0; i < count; ++i) out += static_cast<char>(label[i]);
        else
            append_punycode(out, label.data(), count);
        count = 0;
        ascii_label = true;
        return true;
    };
    auto give_up = [&] {
        out.resize(start);
        return false;
    };
    const auto* s = reinterpret_cast<const unsigned char*>(domain.data());
    for (std::size_t i = 0; i < domain.size();) {
        const unsigned char b = s[i];
        char32_t c = 0;
        if (b == '.') {
            if (!finish_label()) return give_up();
            out += '.';
            ++i;
            continue;
        }
        if (b < 0x80) {
            c = static_cast<unsigned char>(to_lower(static_cast<char>(b)));
            ++i;
        } else {
            // Valid UTF-8 (the caller's promise); only two- and three-byte forms can be kept.
            if (b >= 0xe0 && b < 0xf0 && i + 2 < domain.size()) {
                c = (char32_t{b & 0x0fu} << 12) | (char32_t{s[i + 1] & 0x3fu} << 6) | (s[i + 2] & 0x3fu);
                i += 3;
            } else if (b >= 0xc0 && b < 0xe0 && i + 1 < domain.size()) {
                c = (char32_t{b & 0x1fu} << 6) | (s[i + 1] & 0x3fu);
                i += 2;
            }
            if (!kept_as_is(c)) return give_up();
            ascii_label = false;
        }
        label[count++] = c;
    }
    if (!finish_label()) return give_up();
    return true;
}

}  // namespace url::detail
