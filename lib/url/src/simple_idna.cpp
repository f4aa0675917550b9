// Domain to ASCII without ICU for the domains whose answer needs no mapping tables: every
// non-ASCII code point (in the text or in a Punycode label) a lower-case letter of a common
// script that UTS #46 keeps as it is.

#include <array>
#include <cstdint>
#include <optional>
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

constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;

constexpr std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    return k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
}

constexpr std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

// A label of at most 255 code points, decoded or to encode; every number in the Punycode of
// one stays far below 2^32, and the encoding (with "xn--") fits in `max_encoded` bytes.
using Label = std::array<char32_t, 255>;
constexpr std::size_t max_encoded = 4 + 1 + 255 * 10;

// Punycode (RFC 3492) of `count` code points, after "xn--"; returns its length.
std::size_t encode(const char32_t* cps, std::size_t count, char* out) {
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
    std::size_t w = 0;
    for (char c : {'x', 'n', '-', '-'}) out[w++] = c;
    std::uint32_t basic = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (cps[i] < 0x80) {
            out[w++] = static_cast<char>(cps[i]);
            ++basic;
        }
    if (basic > 0) out[w++] = '-';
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
                const std::uint32_t t = threshold(k, bias);
                if (q < t) break;
                out[w++] = digit(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            out[w++] = digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return w;
}

// Decodes the Punycode `in` (what follows "xn--", lower case) into `out`; the number of code
// points, or nothing when it is not well-formed or decodes to more than a Label holds.
std::optional<std::size_t> decode(const char32_t* in, std::size_t length, Label& out) {
    std::size_t count = 0, pos = 0;
    for (std::size_t i = 0; i < length; ++i)
        if (in[i] == '-') pos = i + 1;
    for (std::size_t i = 0; i + 1 < pos; ++i) out[count++] = in[i];
    std::uint64_t n = 0x80, i = 0;
    std::uint32_t bias = 72;
    while (pos < length) {
        const std::uint64_t old_i = i;
        std::uint64_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (pos >= length) return std::nullopt;
            const char32_t c = in[pos++];
            const std::uint32_t digit = c >= 'a' && c <= 'z' ? c - 'a' : c >= '0' && c <= '9' ? c - '0' + 26 : base;
            if (digit >= base) return std::nullopt;
            i += digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (i > 0xffffffffu || digit < t) break;
            w *= base - t;
        }
        if (i > 0xffffffffu || count == out.size()) return std::nullopt;
        bias = adapt(static_cast<std::uint32_t>(i - old_i), static_cast<std::uint32_t>(count + 1), old_i == 0);
        n += i / (count + 1);
        i %= count + 1;
        if (n > 0x10ffff) return std::nullopt;
        for (std::size_t k = count; k > i; --k) out[k] = out[k - 1];
        out[i++] = static_cast<char32_t>(n);
        ++count;
    }
    return count;
}

// A Punycode label (after "xn--") that decodes to one the simple way would take and is that
// label's own encoding: UTS #46 keeps it as it is.
bool plain_ace_label(const char32_t* ace, std::size_t length) {
    Label decoded;
    const auto count = decode(ace, length, decoded);
    if (!count || *count == 0) return false;
    bool non_ascii = false;
    for (std::size_t i = 0; i < *count; ++i) {
        if (decoded[i] < 0x80) continue;
        if (!kept_as_is(decoded[i])) return false;
        non_ascii = true;
    }
    if (!non_ascii) return false;
    if (*count >= 4 && decoded[0] == 'x' && decoded[1] == 'n' && decoded[2] == '-' && decoded[3] == '-') return false;
    std::array<char, max_encoded> again;
    const std::size_t size = encode(decoded.data(), *count, again.data());
    if (size != length + 4) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<char32_t>(static_cast<unsigned char>(again[i + 4])) != ace[i]) return false;
    return true;
}

}  // namespace

bool simple_to_ascii(std::string_view domain, std::string& out) {
    if (domain.size() > 255) return false;
    const std::size_t start = out.size();
    Label label;
    std::size_t count = 0;
    bool ascii_label = true;
    auto finish_label = [&] {
        // "xn--" in front: Punycode, to decode and check.
        if (count >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' && label[3] == '-' &&
            (!ascii_label || !plain_ace_label(label.data() + 4, count - 4)))
            return false;
        if (ascii_label) {
            for (std::size_t i = 0; i < count; ++i) out += static_cast<char>(label[i]);
        } else {
            std::array<char, max_encoded> encoded;
            out.append(encoded.data(), encode(label.data(), count, encoded.data()));
        }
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
