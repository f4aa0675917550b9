#pragma once
// The OAuth2 URL that soju is given: the resource's endpoint with the client credentials written
// into its user-name and password parts, by the URL Standard's setters.
//
// Soju reads the URL with an RFC 3986 parser, which decodes percent-escapes in the user-info
// ("%41" becomes "A", "%zz" is refused). The Standard's setters leave "%" as it is, so every "%"
// of the two values is written as "%25" before they run: soju then decodes exactly the
// credential the Secret holds. Every other character is encoded as the Standard says.

#include <expected>
#include <string>
#include <string_view>

namespace bouncer {

// Failures carry the operator's MissingField texts: "invalid oauth2 url: <why>",
// "cannot set username", "cannot set password".
std::expected<std::string, std::string> url_with_credentials(std::string_view oauth2_url, std::string_view client_id,
                                                             std::string_view client_secret);

}  // namespace bouncer
