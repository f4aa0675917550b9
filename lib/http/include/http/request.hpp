#pragma once
// Reading request inputs: headers, cookies, query parameters, bearer tokens; and writing cookies.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "http/server_error.hpp"

namespace http {

// The value of the first header of that name (case-insensitive), surrounding blanks trimmed.
std::optional<std::string_view> header(const ServerRequest& request, std::string_view name);

// The value of the first cookie of that name across all Cookie headers; a value in double quotes
// is given without them. Cookie values are not percent-decoded (they are opaque).
std::optional<std::string> cookie(const ServerRequest& request, std::string_view name);

// The credentials of an "Authorization: Bearer <token>" header (scheme case-insensitive).
std::optional<std::string_view> bearer_token(const ServerRequest& request);

// The request-target's path (before '?'), not decoded.
std::string_view target_path(std::string_view target);
// The request-target's query (after '?', without it); empty when there is none.
std::string_view target_query(std::string_view target);

// Decodes %XX escapes (and '+' as a space when `plus_as_space`, as in form and query text).
// Absent for a truncated or non-hex escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);
// Escapes everything but unreserved characters (A-Z a-z 0-9 - . _ ~), for a query component.
std::string percent_encode(std::string_view text);

// Name/value pairs of an application/x-www-form-urlencoded query, in order, decoded. A pair
// without '=' has an empty value; empty pairs ("a=1&&b=2") are skipped. Fails with bad_input
// naming the first bad escape.
std::expected<std::vector<std::pair<std::string, std::string>>, ServerError> parse_query(std::string_view query);

// The first value of a query parameter; absent when missing or when the query is malformed.
std::optional<std::string> query_param(const ServerRequest& request, std::string_view name);

struct SetCookie {
    std::string name;
    std::string value;
    std::string path = "/";
    std::optional<std::chrono::seconds> max_age = std::nullopt;  // absent: a session cookie; 0 deletes it
    bool http_only = true;
    bool secure = false;
    std::string same_site = "Lax";  // "Strict", "Lax", "None" or empty (no attribute)
};

// The Set-Cookie header value. Fails with bad_input for a name that is not a token, a value with
// characters outside cookie-octets, a path with ';' or control characters, or an unknown
// SameSite.
std::expected<std::string, ServerError> format_set_cookie(const SetCookie& cookie);

}  // namespace http
