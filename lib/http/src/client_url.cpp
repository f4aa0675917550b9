/*
 * Cuts an absolute URL into the pieces a client needs to connect and write a request, and vets
 * header fields before they are sent. parse_url finds the end of the origin with origin_length,
 * hands what follows to request_target, then splits host and port out of the authority and
 * rebuilds it in a normal form. A URL failure comes back as text that quotes the whole input. The
 * functions share no state.
 */
#include "client_url.hpp"

#include <charconv>

namespace http {

namespace {

// The cast matters where char is signed: without it bytes from 0x80 up would be negative and count
// as controls. With it, UTF-8 bytes pass.
bool is_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::size_t origin_length(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::string_view::npos;
    // A plain loop: find_first_of looks up every byte in the set with a call of its own.
    for (std::size_t i = sep + 3; i < text.size(); ++i)
        if (text[i] == '/' || text[i] == '?' || text[i] == '#') return i;
    return text.size();
}

// `text` serves the error message alone. The fragment is cut before the check, so "/a?b#c d" gives
// "/a?b" although a space follows the '#'.
std::expected<std::string, std::string> request_target(std::string_view text, std::string_view after_authority) {
    auto target = after_authority;
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    for (char c : target)
        if (is_control_or_space(c))
            return std::unexpected("bad URL '" + std::string(text) + "': spaces and control characters are not allowed");
    if (target.empty()) return std::string("/");
    if (target.front() == '?') return "/" + std::string(target);
    return std::string(target);
}

std::expected<Url, std::string> parse_url(std::string_view text) {
    auto fail = [&](std::string why) { return std::unexpected("bad URL '" + std::string(text) + "': " + why); };
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return fail("no scheme");
    auto scheme = lower(text.substr(0, sep));
    Url url;
    if (scheme == "https")
        url.tls = true;
    else if (scheme != "http")
        return fail("scheme must be http or https");
    const auto origin_end = origin_length(text);
    // origin_length cannot return npos here, since "://" was found above with the same search.
    auto authority = text.substr(sep + 3, origin_end - (sep + 3));
    for (char c : authority)
        if (is_control_or_space(c)) return fail("spaces and control characters are not allowed");
    auto target = request_target(text, text.substr(origin_end));
    if (!target) return std::unexpected(target.error());
    // Looks in the authority alone, so an '@' in the path or query is accepted.
    if (authority.find('@') != std::string_view::npos) return fail("user info is not supported");
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("unclosed '[' in host");
        url.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("junk after ']'");
            port_text = after.substr(1);
            if (port_text.empty()) return fail("empty port");
        }
    } else {
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return fail("empty port");
            authority = authority.substr(0, colon);
        }
        url.host = std::string(authority);
    }
    if (url.host.empty()) return fail("no host");
    if (!port_text.empty()) {
        unsigned port = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // from_chars stops at the first non-digit, so comparing the end pointer is what refuses
        // "80x". A number too large for unsigned shows up in ec.
        if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535)
            return fail("port must be a number from 1 to 65535");
        url.port = static_cast<std::uint16_t>(port);
    } else {
        url.port = url.tls ? 443 : 80;
    }
    bool v6 = url.host.find(':') != std::string::npos;
    url.authority = v6 ? "[" + url.host + "]" : url.host;
    if (!port_text.empty()) url.authority += ":" + std::to_string(url.port);
    url.target = std::move(*target);
    url.origin_key = scheme + "://" + url.authority;
    return url;
}

std::optional<std::string> check_header(std::string_view name, std::string_view value) {
    if (name.empty()) return "empty header name";
    for (char c : name)
        if (!is_token_char(c)) return "header name '" + std::string(name) + "' has a character not allowed there";
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return "value of header " + std::string(name) + " has a line break or NUL";
    return std::nullopt;
}

}  // namespace http
