#pragma once
// The host parser and its pieces. Results are appended to `out` in their serialised form.

#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace url::detail {

// The host parser: `opaque` for URLs of a non-special scheme. `input` is not empty unless
// `opaque` is set.
std::expected<void, Errc> parse_host(std::string_view input, bool opaque, std::string& out);

// The host parser for a special URL's host that holds only ASCII bytes a domain may hold: no
// '%', no brackets, no forbidden domain code point (the caller has checked, which is why this
// is the fast way). `upper`: it may hold upper-case letters; `dash`: it may hold a '-' (and so
// a Punycode label, which goes the long way).
std::expected<void, Errc> parse_plain_host(std::string_view input, bool upper, bool dash, std::string& out);

// Domain to ASCII with beStrict false, including the empty-result and forbidden-code-point
// checks. `domain` is valid UTF-8.
std::expected<void, Errc> domain_to_ascii(std::string_view domain, std::string& out);

// UTS #46 ToASCII with the URL Standard's flags (idna.cpp): `simple_to_ascii` where it applies,
// else ICU; each thread remembers its latest answers.
std::expected<void, Errc> uts46_to_ascii(std::string_view domain, std::string& out);

// The same through ICU alone, every time.
std::expected<void, Errc> icu_to_ascii(std::string_view domain, std::string& out);

// UTS #46 ToASCII without ICU, for a domain (valid UTF-8, at most 255 bytes) whose non-ASCII
// code points are all lower-case letters of a few common scripts that the mapping keeps as they
// are and whose labels do not start with "xn--": such a domain is valid, and its ASCII form is
// its labels, lower-cased, those with non-ASCII as "xn--" and their Punycode
// (simple_idna.cpp). Appends that and returns true, or returns false and appends nothing.
bool simple_to_ascii(std::string_view domain, std::string& out);

}  // namespace url::detail
