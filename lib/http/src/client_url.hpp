#pragma once
// The few parts of an absolute http(s) URL the client needs, and request header checks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct Url {
    bool tls = false;
    std::string host;        // without brackets for IPv6
    std::uint16_t port = 0;  // the scheme's default when the URL has none
    std::string authority;   // Host header: host[:port], IPv6 in brackets
    std::string target;      // path and query, at least "/"
    std::string origin_key;  // scheme://authority
};

// Accepts http:// and https:// URLs with a host, an optional port and an optional path and
// query; a fragment is dropped. User info, spaces and control characters are refused: they
// have no place in a request line and could split it.
std::expected<Url, std::string> parse_url(std::string_view text);

// The length of the "scheme://authority" part of `text` (up to the first '/', '?' or '#' after
// "://"); npos when there is no "://".
std::size_t origin_length(std::string_view text);

// The request target made of what follows the authority in `text`: "/" when nothing does,
// "/?q" for a bare query, the fragment dropped; spaces and control characters are refused.
std::expected<std::string, std::string> request_target(std::string_view text, std::string_view after_authority);

// A reason when a header name or value cannot be sent as it stands (CR, LF, NUL, bad name).
std::optional<std::string> check_header(std::string_view name, std::string_view value);

}  // namespace http
