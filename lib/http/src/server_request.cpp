/*
 * Reads fields, cookies, bearer tokens and query parameters out of a parsed request, and formats
 * Set-Cookie values. Query lookup runs from the raw target through target_query to parse_query,
 * which splits on separators before percent_decode touches a piece, so an encoded '&' or '=' stays
 * data. The lookups return nullopt both for absent and for unusable input, while parse_query and
 * format_set_cookie report a bad_input error. header and bearer_token return views into the
 * request's storage, which must outlive them; cookie and query_param return copies.
 */
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>

#include "http/request.hpp"

namespace http {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The gaps between the ranges are '"' (0x22), ',' (0x2C), ';' (0x3B) and '\' (0x5C); space and
// controls lie below 0x21.
bool is_cookie_octet(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x21 || (u >= 0x23 && u <= 0x2B) || (u >= 0x2D && u <= 0x3A) || (u >= 0x3C && u <= 0x5B) ||
           (u >= 0x5D && u <= 0x7E);
}

}  // namespace

std::optional<std::string_view> header(const ServerRequest& request, std::string_view name) {
    // Beast compares field names without regard to case, and find gives the first of repeated
    // fields.
    const auto it = request.find(boost::beast::string_view(name.data(), name.size()));
    if (it == request.end()) return std::nullopt;
    const auto value = it->value();
    return trim(std::string_view(value.data(), value.size()));
}

std::optional<std::string> cookie(const ServerRequest& request, std::string_view name) {
    const auto [first, last] = request.equal_range(Field::cookie);
    for (auto field = first; field != last; ++field) {
        std::string_view rest(field->value().data(), field->value().size());
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            const auto pair = trim(rest.substr(0, semi));
            // rest moves on before the checks below, so continue cannot loop on the same pair.
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            // The first '=' splits, so "a=b=c" has name "a" and value "b=c".
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
            auto value = trim(pair.substr(eq + 1));
            // The size test keeps a lone '"' from counting as both opening and closing quote.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> bearer_token(const ServerRequest& request) {
    const auto value = header(request, "Authorization");
    // header has trimmed the value, so a bare "Bearer " arrives as 6 characters and stops here.
    if (!value || value->size() < 7) return std::nullopt;
    if (!boost::beast::iequals(value->substr(0, 7), "bearer ")) return std::nullopt;
    const auto token = trim(value->substr(7));
    if (token.empty()) return std::nullopt;
    return token;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// For "/a?x=1#f" this yields "x=1"; without a '?' the result is empty.
std::string_view target_query(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    auto query = target.substr(q + 1);
    return query.substr(0, query.find('#'));
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, "%4"
            // fails.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // Output is not scanned again, so "%2541" becomes "%41" and not "A".
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // isalnum needs a non-negative value and the digit lookups an unsigned byte: 0xE9 gives
        // digits[14] and digits[9], so "%E9".
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    return out;
}

// Keeps pairs in order, duplicates included; "a=1&&b" gives (a, 1) and (b, empty). One bad escape
// fails the whole query.
std::expected<std::vector<std::pair<std::string, std::string>>, ServerError> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto name = percent_decode(pair.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::optional<std::string>("") : percent_decode(pair.substr(eq + 1), true);
        if (!name || !value)
            return std::unexpected(
                ServerError{ServerErrorKind::bad_input, "bad percent escape in query pair \"" + std::string(pair) + "\""});
        pairs.emplace_back(std::move(*name), std::move(*value));
    }
    return pairs;
}

std::optional<std::string> query_param(const ServerRequest& request, std::string_view name) {
    const auto target = request.target();
    auto pairs = parse_query(target_query(std::string_view(target.data(), target.size())));
    // A bad escape in a different pair also ends here, even if the wanted name is well formed.
    if (!pairs) return std::nullopt;
    for (auto& [key, value] : *pairs)
        if (key == name) return std::move(value);
    return std::nullopt;
}

// Each part is checked before any output is built, because a ';' or line break inside name, value
// or path would start another attribute or header. Error texts name the cookie but leave out its
// value.
std::expected<std::string, ServerError> format_set_cookie(const SetCookie& cookie) {
    auto fail = [&](std::string why) {
        return std::unexpected(ServerError{ServerErrorKind::bad_input, "cookie " + cookie.name + ": " + why});
    };
    if (cookie.name.empty()) return fail("needs a name");
    for (const char c : cookie.name)
        if (!is_token_char(c)) return fail("name is not a token");
    for (const char c : cookie.value)
        if (!is_cookie_octet(c)) return fail("value holds a character cookies cannot carry");
    for (const char c : cookie.path)
        if (c == ';' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("path holds ';' or a control character");
    if (!cookie.same_site.empty() && cookie.same_site != "Strict" && cookie.same_site != "Lax" && cookie.same_site != "None")
        return fail("SameSite must be Strict, Lax or None");
    // Browsers drop a SameSite=None cookie that is not Secure.
    if (cookie.same_site == "None" && !cookie.secure) return fail("SameSite=None needs Secure");
    std::string out = cookie.name + "=" + cookie.value;
    if (!cookie.path.empty()) out += "; Path=" + cookie.path;
    // A negative age is clamped to 0, which tells the browser to expire the cookie at once: -5
    // becomes Max-Age=0. An unset max_age writes no attribute.
    if (cookie.max_age) out += "; Max-Age=" + std::to_string(std::max<std::int64_t>(0, cookie.max_age->count()));
    if (cookie.http_only) out += "; HttpOnly";
    if (cookie.secure) out += "; Secure";
    if (!cookie.same_site.empty()) out += "; SameSite=" + cookie.same_site;
    return out;
}

}  // namespace http
