#pragma once
// URLs as the WHATWG URL Standard defines them: the basic URL parser, the serializer, the
// component getters and the username, password, href, search and hash setters.
//
//   auto u = url::parse("https://Example.COM/a/../b?q#f");   // std::expected<url::Url, url::Error>
//   if (!u) return fmt::format("invalid url: {}", u.error().message());
//   u->set_username("client id");                          // "https://client%20id@example.com/b?q#f"
//
// Input is UTF-8. Byte sequences that are not valid UTF-8 are read as U+FFFD (as a browser
// reading the same bytes would), so they come out percent-encoded as %EF%BF%BD. Validation
// errors that the standard recovers from are recovered from silently; only failures are
// reported, each as an `Errc` with a short lower-case description.
//
// A `Url` keeps its serialisation in one string and the components as offsets into it, so the
// getters return views (valid until the `Url` is changed or destroyed) and parsing allocates
// nothing but that string for the common case. Hosts with non-ASCII or Punycode labels go
// through UTS #46 (CheckHyphens off, CheckBidi and CheckJoiners on, UseSTD3ASCIIRules off,
// nontransitional, VerifyDnsLength off): ICU's implementation, which may allocate, except for
// domains whose non-ASCII letters (as text or in Punycode) are lower-case ones of common
// scripts (Latin-1, Greek, Cyrillic, kana, CJK, Hangul) that the mapping keeps as they are;
// those are handled here. Each thread remembers its latest such answers (a few hundred domains
// of up to 255 bytes, about 150 KiB at most), so that a host seen again costs little and
// allocates nothing. Inputs longer than `max_input_length` bytes are refused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace url {

enum class Errc {
    missing_scheme,    // no scheme and no usable base URL
    missing_host,      // a special URL (or a userinfo "@") without a host
    invalid_host,      // a forbidden code point in the host
    invalid_domain,    // domain to ASCII (UTS #46) rejected the host
    invalid_ipv4,      // the host ends in a number but is not an IPv4 address
    invalid_ipv6,      // a bracketed host that is not an IPv6 address
    invalid_port,      // a port with something other than digits
    port_out_of_range, // a port above 65535
    too_long,          // the input or the result is longer than this library handles
    cannot_have_credentials, // setter: the URL has no host, an empty host or is a file URL
};

// "missing scheme", "invalid host", ...
std::string_view describe(Errc code);

struct Error {
    Errc code;
    std::string_view message() const { return describe(code); }
    friend bool operator==(const Error&, const Error&) = default;
};

inline constexpr std::size_t max_input_length = std::size_t{1} << 28;

class Url;

// The basic URL parser with no state override: parses `input` against `base` (nullptr: the
// input must be an absolute URL).
std::expected<Url, Error> parse(std::string_view input, const Url* base = nullptr);
inline std::expected<Url, Error> parse(std::string_view input, const Url& base);

class Url {
public:
    // The serialisation ("href"); `str()` is the same text as a string.
    std::string_view href() const { return buffer_; }
    const std::string& str() const { return buffer_; }

    // The getters of the URL API: protocol ends in ':', search starts with '?' and hash with
    // '#' unless they are empty, port is "" when absent or the scheme's default.
    std::string_view protocol() const { return view(0, protocol_end_); }
    std::string_view username() const { return view(username_start(), username_end_); }
    std::string_view password() const;
    std::string_view host() const { return view(host_start_, authority_end()); }
    std::string_view hostname() const { return view(host_start_, host_end_); }
    std::string_view port() const;
    std::string_view pathname() const { return view(pathname_start_, path_end()); }
    std::string_view search() const;
    std::string_view hash() const;
    // ASCII serialisation of the origin: "scheme://host[:port]" for http(s), ws(s), ftp and
    // blob URLs of those; "null" (an opaque origin) for everything else.
    std::string origin() const;

    // The scheme without ':'.
    std::string_view scheme() const { return view(0, protocol_end_ - 1); }
    bool is_special() const { return special_; }
    // Host is null (not merely empty): "mailto:x", "sc:/p".
    bool has_host() const { return has_authority_; }
    bool has_credentials() const { return host_start_ > username_start(); }
    bool has_opaque_path() const { return opaque_path_; }
    bool has_query() const { return search_start_ != npos; }
    bool has_fragment() const { return hash_start_ != npos; }
    // The port as a number, absent when there is none (or it is the scheme's default).
    std::optional<std::uint16_t> port_number() const;
    // Where the path ends in href() (the start of "?query", "#fragment" or the end).
    std::size_t pathname_end_offset() const { return path_end(); }
    // No credentials are possible when the host is null or empty, or the scheme is "file".
    bool cannot_have_credentials() const;

    // The setters of the URL API. Username and password: the value is percent-encoded with the
    // userinfo set and replaces the old one (empty removes it); a URL that cannot have
    // credentials is left unchanged and `cannot_have_credentials` is returned.
    std::expected<void, Error> set_username(std::string_view value);
    std::expected<void, Error> set_password(std::string_view value);
    // Parses `value` as an absolute URL and takes it whole; on failure the URL is unchanged.
    std::expected<void, Error> set_href(std::string_view value);
    // Empty removes the query (or fragment); a leading '?' (or '#') is dropped.
    void set_search(std::string_view value);
    void set_hash(std::string_view value);

    friend bool operator==(const Url& a, const Url& b) { return a.buffer_ == b.buffer_; }

private:
    friend class Builder;
    static constexpr std::uint32_t npos = 0xffffffffu;

    std::string_view view(std::uint32_t from, std::uint32_t to) const {
        return std::string_view(buffer_).substr(from, to - from);
    }
    std::uint32_t username_start() const { return has_authority_ ? protocol_end_ + 2 : protocol_end_; }
    std::uint32_t authority_end() const { return path_dot_ ? pathname_start_ - 2 : pathname_start_; }
    std::uint32_t path_end() const {
        return search_start_ != npos ? search_start_
               : hash_start_ != npos ? hash_start_
                                     : static_cast<std::uint32_t>(buffer_.size());
    }
    void replace_credentials(std::string_view user, std::string_view pass);
    void shift_from(std::uint32_t from, std::int64_t delta);

    // "scheme:" ["//" [user [":" pass] "@"] host [":" port]] ["/."] path ["?" query] ["#" frag]
    std::string buffer_;
    std::uint32_t protocol_end_ = 0;   // after ':'
    std::uint32_t username_end_ = 0;   // ':' of the password, '@' or host_start_
    std::uint32_t host_start_ = 0;
    std::uint32_t host_end_ = 0;       // ':' of the port or authority end
    std::uint32_t pathname_start_ = 0;
    std::uint32_t search_start_ = npos; // the '?'
    std::uint32_t hash_start_ = npos;   // the '#'
    std::uint32_t port_ = npos;         // npos: none
    bool special_ = false;
    bool file_ = false;
    bool has_authority_ = false;
    bool opaque_path_ = false;
    bool path_dot_ = false;             // "/." written before a path that starts with "//"
};

inline std::expected<Url, Error> parse(std::string_view input, const Url& base) { return parse(input, &base); }

// True when `parse(input, base)` would succeed.
bool can_parse(std::string_view input, const Url* base = nullptr);

// The URL Standard's "domain to ASCII" (beStrict false), without the host parser's
// percent-decoding and IPv4 handling: for tools and tests of the IDNA step on its own.
std::expected<std::string, Error> domain_to_ascii(std::string_view domain);

}  // namespace url
