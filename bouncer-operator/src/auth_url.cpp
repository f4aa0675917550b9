/*
 * Parses the endpoint, writes the two escaped credentials into the parsed URL and serializes it
 * again, stopping with an error text at the first step that fails.
 */
#include "auth_url.hpp"

#include "url/url.hpp"

namespace bouncer {

namespace {

// A secret of "a%41" goes in as "a%2541", so one decoding gives back "a%41" and not "aA".
std::string escape_percent(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '%')
            out += "%25";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> url_with_credentials(std::string_view oauth2_url, std::string_view client_id,
                                                             std::string_view client_secret) {
    auto parsed = url::parse(oauth2_url);
    if (!parsed) return std::unexpected("invalid oauth2 url: " + std::string(parsed.error().message()));
    if (!parsed->set_username(escape_percent(client_id))) return std::unexpected(std::string("cannot set username"));
    if (!parsed->set_password(escape_percent(client_secret)))
        return std::unexpected(std::string("cannot set password"));
    return parsed->str();
}

}  // namespace bouncer
