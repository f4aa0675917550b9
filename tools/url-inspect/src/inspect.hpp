#pragma once
// What url-inspect prints for one input: the URL's href and every component, or the failure.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace url_inspect {

struct Options {
    const url::Url* base = nullptr;
    std::optional<std::string> username;  // applied through the URL's setter when given
    std::optional<std::string> password;
};

// {"input", "href", "protocol", "username", "password", "host", "hostname", "port",
//  "pathname", "search", "hash", "origin"} or {"input", "error"}. A URL that cannot take the
// given credentials is an error too ("cannot set username" / "cannot set password").
nlohmann::json inspect(std::string_view input, const Options& options);

// One JSON line; text that is not UTF-8 is written with U+FFFD in its place.
std::string to_line(const nlohmann::json& result);

}  // namespace url_inspect
