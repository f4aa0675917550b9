#include "test_data.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace url::testing {

namespace {

bool is_escape_of(std::string_view text, std::size_t i, char lo, char hi) {
    // "\uDxxx" at i with the third hex digit between lo and hi.
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u' || (text[i + 2] | 0x20) != 'd') return false;
    char c = static_cast<char>(text[i + 3] | 0x20);
    return c >= lo && c <= hi;
}

}  // namespace

// The data holds JavaScript strings, some with lone surrogates (escaped). A URL parser sees
// those as U+FFFD (the conversion to a scalar value string), so they are read as such.
std::string replace_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
            out.append(text.substr(i, 2));  // any other escape, "\\" included
            ++i;
            continue;
        }
        if (is_escape_of(text, i, '8', 'b')) {
            if (is_escape_of(text, i + 6, 'c', 'f')) {
                out.append(text.substr(i, 12));
                i += 11;
            } else {
                out += "\\uFFFD";
                i += 5;
            }
            continue;
        }
        if (is_escape_of(text, i, 'c', 'f')) {
            out += "\\uFFFD";
            i += 5;
            continue;
        }
        out += text[i];
    }
    return out;
}

nlohmann::json load(std::string_view name) {
    std::string path = "test/data/" + std::string(name);
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open " + path + " (run from lib/url)");
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

namespace {

// Debian's ICU 72 implements UTS #46 for Unicode 15.0; the data follows a later Unicode (17.0).
// A case that holds one of these code points (or, for Punycode inputs, is listed by input)
// tests a mapping that changed after 15.0.
struct ChangedCodePoints {
    char32_t first, last;
    const char* reason;
};

constexpr ChangedCodePoints changed_code_points[] = {
    {0x10A0, 0x10C5, "Georgian capital letters U+10A0-10C5: disallowed in ICU 72's data, mapped to lower case in the newer data"},
    {0x1E9E, 0x1E9E, "U+1E9E LATIN CAPITAL LETTER SHARP S: mapped to \"ss\" in ICU 72's data, to U+00DF in the newer data"},
    {0x04C0, 0x04C0, "U+04C0 CYRILLIC LETTER PALOCHKA: disallowed in ICU 72's data, mapped to U+04CF in the newer data"},
    {0x2132, 0x2132, "U+2132 TURNED CAPITAL F: disallowed in ICU 72's data, mapped to U+214E in the newer data"},
    {0x2183, 0x2183, "U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED: disallowed in ICU 72's data, mapped to U+2184 in the newer data"},
    {0x2F868, 0x2F868, "U+2F868 CJK COMPATIBILITY IDEOGRAPH: disallowed in ICU 72's data, mapped to U+36FC in the newer data"},
    {0x180E, 0x180E, "U+180E MONGOLIAN VOWEL SEPARATOR: disallowed in ICU 72's data, ignored in the newer data"},
    {0x206B, 0x206B, "U+206B ACTIVATE SYMMETRIC SWAPPING: disallowed in ICU 72's data, ignored in the newer data"},
    {0x115F, 0x1160, "Hangul fillers U+115F/U+1160: disallowed in ICU 72's data, ignored in the newer data"},
    {0xFFA0, 0xFFA0, "U+FFA0 HALFWIDTH HANGUL FILLER: disallowed in ICU 72's data, ignored in the newer data"},
    {0x17B4, 0x17B5, "Khmer inherent vowels U+17B4/U+17B5: disallowed in ICU 72's data, ignored in the newer data"},
    {0x1D173, 0x1D17A, "musical symbol format controls U+1D173-1D17A: disallowed in ICU 72's data, ignored in the newer data"},
    {0x323B0, 0x3347F, "CJK Unified Ideographs Extension J: new in Unicode 17.0, unassigned for ICU 72"},
};

struct KnownInput {
    std::string_view file;
    std::string_view input;
    const char* reason;
};

constexpr KnownInput known_inputs[] = {
    {"IdnaTestV2.json", "xn--20-9802c.xn--0w5a.xn--1-eg4e.", "Punycode of U+32931, CJK Extension J, new in Unicode 17.0"},
    {"IdnaTestV2.json", "xn--9-i0j5967eg3qz.ss", "Punycode of U+32B9A, CJK Extension J, new in Unicode 17.0"},
};

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
        for (int k = 1; k < n && i + static_cast<std::size_t>(k) < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3f);
        out.push_back(cp);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace

const char* unicode_version_reason(std::string_view file, std::string_view input) {
    for (const auto& k : known_inputs)
        if (k.file == file && k.input == input) return k.reason;
    for (char32_t cp : code_points(input))
        for (const auto& c : changed_code_points)
            if (cp >= c.first && cp <= c.last) return c.reason;
    return nullptr;
}

}  // namespace url::testing
