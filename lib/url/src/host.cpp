/*
 * Turns the host of a URL into its serialised form, appended to the caller's string: a dotted IPv4
 * address, a bracketed IPv6 address, an opaque host or an ASCII domain. parse_host takes the
 * general case; parse_plain_host is a shortcut that falls back to it for Punycode labels. Domains
 * go through domain_to_ascii first, and the IPv4 test looks at its result, because decoding and
 * mapping can change the last label. The text already in `out` belongs to the caller, so functions
 * note the starting size and cut back to it before writing an address in place of a domain.
 */
#include "host.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "charsets.hpp"

namespace url::detail {
namespace {

// Scratch space for the rare hosts that need percent-decoding; reused so that a thread parsing
// many URLs does not allocate for each of them.
std::string& scratch() {
    // Each call clears the one string of this thread, so a reference from an earlier call loses
    // its content.
    thread_local std::string s;
    s.clear();
    return s;
}

// The IPv4 number parser: nullopt on failure; values above 2^32 are clamped (they fail later
// either way).
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
    // Makes an empty part, as in "1..2", a failure.
    if (in.empty()) return std::nullopt;
    int radix = 10;
    // "0x" alone leaves no digits and reads as 0.
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        radix = 16;
        in.remove_prefix(2);
    } else if (in.size() >= 2 && in[0] == '0') {
        // "010" is 8, while "09" fails on the 9. A lone "0" is too short for this branch and stays
        // decimal.
        radix = 8;
        in.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : in) {
        int digit;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Clamping on each step keeps the next one below 2^37, so 64 bits cannot overflow, and
        // parse_ipv4 refuses 2^32 in every position.
        if (value > (std::uint64_t{1} << 32)) value = std::uint64_t{1} << 32;
    }
    return value;
}

// True means that the host has to parse as IPv4 or be refused; it is no longer a candidate for a
// domain. One trailing dot is ignored, but "a.." ends in an empty label and gives false.
bool ends_in_number(std::string_view in) {
    if (in.empty()) return false;
    if (in.back() == '.') {
        in.remove_suffix(1);
        if (in.empty()) return false;  // the "last part is empty and the only one" case
    }
    auto dot = in.rfind('.');
    std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
    return ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all remaining bytes. "127.1" gives 1 + (127
// << 24), which is 127.0.0.1.
std::expected<std::uint32_t, Errc> parse_ipv4(std::string_view in) {
    if (!in.empty() && in.back() == '.') in.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    while (true) {
        auto dot = in.find('.');
        std::string_view part = in.substr(0, dot);
        // Checked before the part is stored, so a fifth part cannot write past the array.
        if (count == 4) return std::unexpected(Errc::invalid_ipv4);
        auto n = ipv4_number(part);
        if (!n) return std::unexpected(Errc::invalid_ipv4);
        numbers[count++] = *n;
        if (dot == std::string_view::npos) break;
        in.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return std::unexpected(Errc::invalid_ipv4);
    // The last part may use 5 - count bytes: below 256 with four parts, below 2^32 with one. That
    // also makes the final cast lossless.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
        return std::unexpected(Errc::invalid_ipv4);
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

void append_ipv4(std::string& out, std::uint32_t address) {
    for (int i = 3; i >= 0; --i) {
        append_number(out, (address >> (8 * i)) & 0xff);
        if (i != 0) out += '.';
    }
}

// Takes the text between the brackets. `piece` is the next slot to fill; `compress` is the slot
// after the "::", or -1 while none was seen. The "::" itself uses up one slot, which stays zero.
std::expected<std::array<std::uint16_t, 8>, Errc> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    auto eof = [&] { return p >= in.size(); };
    const auto fail = std::unexpected(Errc::invalid_ipv6);
    // A leading colon is only allowed as the first half of "::".
    if (at(p) == ':' && !eof()) {
        if (at(p + 1) != ':' || p + 1 >= in.size()) return fail;
        p += 2;
        compress = ++piece;
    }
    while (!eof()) {
        if (piece == 8) return fail;
        // The colon after a group is consumed below, so one found here is the second of a "::",
        // which may occur once.
        if (in[p] == ':') {
            if (compress != -1) return fail;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Stops after four digits; a fifth is neither '.' nor ':' and fails below.
        while (length < 4 && !eof() && is_hex(in[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        // The digits just read were the start of a dotted IPv4 tail, so step back and read them
        // again as decimal.
        if (!eof() && in[p] == '.') {
            if (length == 0) return fail;
            p -= static_cast<std::size_t>(length);
            // The tail fills two pieces, so it can start at slot 6 at the latest.
            if (piece > 6) return fail;
            int seen = 0;
            while (!eof()) {
                int v4 = -1;
                if (seen > 0) {
                    if (in[p] == '.' && seen < 4)
                        ++p;
                    else
                        return fail;
                }
                if (eof() || !is_digit(in[p])) return fail;
                while (!eof() && is_digit(in[p])) {
                    int number = in[p] - '0';
                    // -1 means no digit yet. A digit after a leading 0 is refused, so "0" passes
                    // and "01" does not.
                    if (v4 == -1)
                        v4 = number;
                    else if (v4 == 0)
                        return fail;
                    else
                        v4 = v4 * 10 + number;
                    if (v4 > 255) return fail;
                    ++p;
                }
                // Two numbers share a piece: 192.168 gives 192 * 256 + 168 = 0xc0a8. `piece` moves
                // on after the second and the fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return fail;
            break;
        } else if (!eof() && in[p] == ':') {
            ++p;
            // "1:" ends on a single colon and fails; in "1::" the second colon is still there for
            // the next round.
            if (eof()) return fail;
        } else if (!eof()) {
            return fail;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces after the "::" to the end and leaves zeros in the gap. For "1::2" the 2
    // sits in slot 2, with piece 3 and compress 2, so one swap takes it to slot 7.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight pieces have to be written out.
        return fail;
    }
    return address;
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // Starting `best` at 1 leaves a single zero piece as "0", and the strict comparison keeps
        // the first of equally long runs.
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    out += '[';
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // Skips the rest of the run that "::" stands for.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // Past the first piece, the colon of the piece before is already written, so one more
            // completes the "::".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (v >> shift) & 15;
            // Drops leading zeros but always writes the last digit, so a zero piece comes out as
            // "0".
            if (d == 0 && !started && shift != 0) continue;
            started = true;
            out += digits[d];
        }
        if (i != 7) out += ':';
    }
    out += ']';
}

// Domain bytes: 1 = upper case, 2 = forbidden domain code point, 4 = not ASCII, 8 = '-'.
constexpr std::array<unsigned char, 256> domain_class = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        // The classes do not overlap, so plain assignment is enough and each byte carries at most
        // one bit.
        if (c >= 'A' && c <= 'Z') t[c] = 1;
        if (forbidden_domain[c]) t[c] = 2;
        if (c >= 0x80) t[c] = 4;
    }
    t['-'] = 8;
    return t;
}();

// A label starting with "xn--" has to be decoded and checked.
bool has_xn_label(std::string_view lower) {
    // Searches for the "--" and then checks that "xn" stands before it at the start of a label. It
    // expects lower-case text; stepping by one also finds overlapping matches in "---".
    for (std::size_t i = lower.find("--"); i != std::string_view::npos; i = lower.find("--", i + 1))
        if (i >= 2 && lower[i - 2] == 'x' && lower[i - 1] == 'n' && (i == 2 || lower[i - 3] == '.')) return true;
    return false;
}
}  // namespace

// Appends the ASCII form of `domain`. An empty result is an invalid domain, and a forbidden byte
// in the result is an invalid host.
std::expected<void, Errc> domain_to_ascii(std::string_view domain, std::string& out) {
    const std::size_t start = out.size();
    // The common case, ASCII without Punycode labels, is lower-cased in one pass; UTS #46 maps
    // nothing else in ASCII when UseSTD3ASCIIRules is off.
    unsigned char seen = 0;
    out.resize(start + domain.size());
    char* w = out.data() + start;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        char c = domain[i];
        seen |= domain_class[static_cast<unsigned char>(c)];
        w[i] = to_lower(c);
    }
    // The lower-cased copy only serves to look for "xn--"; if UTS #46 is needed, the copy is
    // dropped and the original text is mapped.
    const bool uts46 = (seen & 4) != 0 || ((seen & 8) != 0 && has_xn_label(std::string_view(w, domain.size())));
    if (uts46) {
        out.resize(start);
        if (auto r = uts46_to_ascii(domain, out); !r) return r;
        // Classified afresh, because mapping can turn a non-ASCII character into a forbidden ASCII
        // one, such as the fullwidth U+FF05 into '%'.
        seen = 0;
        for (std::size_t i = start; i < out.size(); ++i) seen |= domain_class[static_cast<unsigned char>(out[i])];
    }
    if (out.size() == start) return std::unexpected(Errc::invalid_domain);
    if ((seen & 2) != 0) {
        out.resize(start);
        return std::unexpected(Errc::invalid_host);
    }
    return {};
}

// For hosts the caller has already classified: `input` must not be empty and must hold only ASCII
// that is allowed in a domain, without '%', as none of this is checked here. `upper` and `dash`
// tell whether it has capitals or hyphens; without them that work is skipped.
std::expected<void, Errc> parse_plain_host(std::string_view input, bool upper, bool dash, std::string& out) {
    const std::size_t start = out.size();
    if (upper) {
        out.resize(start + input.size());
        char* w = out.data() + start;
        for (std::size_t i = 0; i < input.size(); ++i) w[i] = to_lower(input[i]);
    } else {
        out.append(input);
    }
    const std::string_view ascii = std::string_view(out).substr(start);
    if (dash && has_xn_label(ascii)) {
        // Removes the copy made above, since parse_host appends its own result.
        out.resize(start);
        return parse_host(input, false, out);
    }
    // Only a last label of digits, or one that reads as a hex or octal number, makes an IPv4
    // address; a letter past 'f' (other than the 'x' of "0x") rules that out at once.
    char last = ascii.back();
    // Looks past one trailing dot, as ends_in_number does: "1.2.3.4." is judged by its '4'.
    if (last == '.' && ascii.size() > 1) last = ascii[ascii.size() - 2];
    if ((is_hex(last) || last == 'x') && ends_in_number(ascii)) {
        // `ascii` is a view into `out`, so the address is computed before the text is cut away.
        auto address = parse_ipv4(ascii);
        out.resize(start);
        if (!address) return std::unexpected(address.error());
        append_ipv4(out, *address);
    }
    return {};
}

// Brackets are tested first, so they mean IPv6 for opaque hosts too. Opaque hosts are neither
// decoded nor lower-cased nor read as IPv4.
std::expected<void, Errc> parse_host(std::string_view input, bool opaque, std::string& out) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::unexpected(Errc::invalid_ipv6);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        append_ipv6(out, *address);
        return {};
    }
    if (opaque) {
        // '%' is not in this set, so existing escapes pass through unchanged.
        for (char c : input)
            if (forbidden_host[static_cast<unsigned char>(c)]) return std::unexpected(Errc::invalid_host);
        append_encoded(out, input, c0_control_set);
        return {};
    }
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        std::string& decoded = scratch();
        for (std::size_t i = 0; i < input.size(); ++i) {
            // Decodes once: "%41" becomes 4 * 16 + 1 = 'A', and "%2541" becomes "%41" and stays
            // so. An incomplete escape is copied as it is, and its '%' counts as forbidden in a
            // domain.
            if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
                decoded += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
                i += 2;
            } else {
                decoded += input[i];
            }
        }
        // Decoded bytes need not be UTF-8; the standard decodes them with replacement.
        thread_local std::string valid;
        valid.clear();
        // After the swap `decoded` holds the repaired text; when nothing was replaced it is used
        // as it is.
        if (replace_invalid_utf8(decoded, valid)) decoded.swap(valid);
        domain = decoded;
    }
    const std::size_t start = out.size();
    if (auto r = domain_to_ascii(domain, out); !r) return r;
    std::string_view ascii = std::string_view(out).substr(start);
    if (ends_in_number(ascii)) {
        auto address = parse_ipv4(ascii);
        out.resize(start);
        if (!address) return std::unexpected(address.error());
        append_ipv4(out, *address);
    }
    return {};
}

bool replace_invalid_utf8(std::string_view in, std::string& out) {
    std::size_t i = 0;
    const std::size_t n = in.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    bool changed = false;
    std::size_t copied = 0;
    while (i < n) {
        if (i + 8 <= n) {  // skip ASCII a word at a time
            std::uint64_t w;
            std::memcpy(&w, in.data() + i, 8);
            // A byte of 0x80 or above has its top bit set, so a zero mask means eight ASCII bytes.
            if ((w & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char b0 = byte(i);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // Stays 0 for bytes that cannot start a sequence: stray continuation bytes, 0xc0, 0xc1 and
        // 0xf5 upwards.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xbf;
        if (b0 >= 0xc2 && b0 <= 0xdf) {
            need = 1;
        } else if (b0 >= 0xe0 && b0 <= 0xef) {
            need = 2;
            // The narrower bounds apply to the first continuation byte only. After 0xe0 and 0xf0
            // they exclude overlong forms, after 0xed surrogates, and after 0xf4 values above
            // U+10FFFF.
            if (b0 == 0xe0) lo = 0xa0;
            if (b0 == 0xed) hi = 0x9f;
        } else if (b0 >= 0xf0 && b0 <= 0xf4) {
            need = 3;
            if (b0 == 0xf0) lo = 0x90;
            if (b0 == 0xf4) hi = 0x8f;
        }
        std::size_t j = i + 1;
        bool ok = need > 0;
        for (std::size_t k = 0; ok && k < need; ++k) {
            if (j >= n || byte(j) < lo || byte(j) > hi) {
                ok = false;
                break;
            }
            lo = 0x80;
            hi = 0xbf;
            ++j;
        }
        if (ok) {
            i = j;
            continue;
        }
        // `out` is first touched at the first bad sequence, so valid input leaves it alone.
        if (!changed) {
            out.clear();
            changed = true;
        }
        // Copies the valid stretch since the last replacement. For E2 82 41, one U+FFFD replaces
        // the first two bytes and reading resumes at 41.
        out.append(in.data() + copied, i - copied);
        out += "\xEF\xBF\xBD";
        // The maximal subpart is the lead byte plus the continuation bytes that were accepted.
        i = need > 0 ? j : i + 1;
        copied = i;
    }
    if (changed) out.append(in.data() + copied, n - copied);
    return changed;
}

}  // namespace url::detail
