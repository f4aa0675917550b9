// The getters that need more than a slice, the setters and the error texts.

#include <string>

#include "charsets.hpp"
#include "url/url.hpp"

namespace url {

using namespace detail;

// The switch has no default, so a value without a case of its own falls out of it and gets the
// general text at the end.
std::string_view describe(Errc code) {
    switch (code) {
    case Errc::missing_scheme: return "missing scheme";
    case Errc::missing_host: return "missing host";
    case Errc::invalid_host: return "invalid host";
    case Errc::invalid_domain: return "invalid domain";
    case Errc::invalid_ipv4: return "invalid IPv4 address";
    case Errc::invalid_ipv6: return "invalid IPv6 address";
    case Errc::invalid_port: return "invalid port";
    case Errc::port_out_of_range: return "port out of range";
    case Errc::too_long: return "url too long";
    case Errc::cannot_have_credentials: return "url cannot have credentials";
    }
    return "invalid url";
}

std::string_view Url::password() const {
    if (!has_credentials() || buffer_[username_end_] != ':') return {};
    return view(username_end_ + 1, host_start_ - 1);
}

std::string_view Url::port() const {
    if (port_ == npos) return {};
    return view(host_end_ + 1, authority_end());
}

// port_ holds the number itself, not an offset into buffer_ as the neighbouring fields do.
std::optional<std::uint16_t> Url::port_number() const {
    if (port_ == npos) return std::nullopt;
    return static_cast<std::uint16_t>(port_);
}

// A lone '?' reads as empty although search_start_ is set: the length is 1, while "?a" has length
// 2 and is returned with its '?'.
std::string_view Url::search() const {
    if (search_start_ == npos) return {};
    std::uint32_t end = hash_start_ != npos ? hash_start_ : static_cast<std::uint32_t>(buffer_.size());
    return end - search_start_ <= 1 ? std::string_view() : view(search_start_, end);
}

std::string_view Url::hash() const {
    if (hash_start_ == npos || buffer_.size() - hash_start_ <= 1) return {};
    return view(hash_start_, static_cast<std::uint32_t>(buffer_.size()));
}

std::string Url::origin() const {
    std::string_view s = scheme();
    if (s == "blob") {
        auto inner = parse(pathname());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return "null";
    }
    if (!special_ || file_) return "null";
    std::string out(protocol());
    out += "//";
    out += host();
    return out;
}

bool Url::cannot_have_credentials() const { return !has_authority_ || host_start_ == host_end_ || file_; }

// Offsets equal to `from` move too, and npos is tested first because it marks an absent part.
// username_end_ is left out, so the caller has to set it.
void Url::shift_from(std::uint32_t from, std::int64_t delta) {
    auto shift = [&](std::uint32_t& offset) {
        if (offset != npos && offset >= from) offset = static_cast<std::uint32_t>(offset + delta);
    };
    shift(host_start_);
    shift(host_end_);
    shift(pathname_start_);
    shift(search_start_);
    shift(hash_start_);
}

// Both arguments must already be encoded. "u" and "pw" give "u:pw@", an empty password gives "u@",
// and two empty ones remove the '@' as well. username_end_ thus lands on the ':' or '@' that
// password() tests.
void Url::replace_credentials(std::string_view user, std::string_view pass) {
    std::string userinfo(user);
    if (!pass.empty()) {
        userinfo += ':';
        userinfo += pass;
    }
    if (!userinfo.empty()) userinfo += '@';
    const std::uint32_t start = username_start();
    const std::uint32_t old_end = host_start_;
    buffer_.replace(start, old_end - start, userinfo);
    username_end_ = start + static_cast<std::uint32_t>(user.size());
    shift_from(old_end, static_cast<std::int64_t>(userinfo.size()) - (old_end - start));
}

namespace {

// Setter input: tabs and newlines are removed, ill-formed UTF-8 becomes U+FFFD.
std::string clean_setter_input(std::string_view value) {
    // Declared outside the `if` because `value` may go on to view it.
    std::string valid;
    if (replace_invalid_utf8(value, valid)) value = valid;
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

}  // namespace

std::expected<void, Error> Url::set_username(std::string_view value) {
    if (cannot_have_credentials()) return std::unexpected(Error{Errc::cannot_have_credentials});
    std::string valid;
    if (replace_invalid_utf8(value, valid)) value = valid;
    std::string user;
    append_encoded(user, value, userinfo_set);
    // The other half is already encoded in the buffer, so it goes back without a second pass.
    std::string pass(password());
    replace_credentials(user, pass);
    return {};
}

std::expected<void, Error> Url::set_password(std::string_view value) {
    if (cannot_have_credentials()) return std::unexpected(Error{Errc::cannot_have_credentials});
    std::string valid;
    if (replace_invalid_utf8(value, valid)) value = valid;
    std::string pass;
    append_encoded(pass, value, userinfo_set);
    std::string user(username());
    replace_credentials(user, pass);
    return {};
}

// Parsing fills a separate object, so a failure leaves this URL unchanged.
std::expected<void, Error> Url::set_href(std::string_view value) {
    auto parsed = parse(value);
    if (!parsed) return std::unexpected(parsed.error());
    *this = std::move(*parsed);
    return {};
}

void Url::set_search(std::string_view value) {
    const std::uint32_t start = path_end();
    const std::uint32_t end = hash_start_ != npos ? hash_start_ : static_cast<std::uint32_t>(buffer_.size());
    std::string query;
    if (!value.empty()) {
        std::string input = clean_setter_input(value.front() == '?' ? value.substr(1) : value);
        query += '?';
        append_encoded(query, input, special_ ? special_query_set : query_set);
    }
    buffer_.replace(start, end - start, query);
    search_start_ = query.empty() ? npos : start;
    // Only the fragment lies behind the query: replacing "?a=1" with "?b" moves its start from 24
    // to 22.
    if (hash_start_ != npos) hash_start_ = static_cast<std::uint32_t>(hash_start_ + query.size() - (end - start));
}

// The fragment is the last part of the buffer, so cutting and appending there moves no other
// offset.
void Url::set_hash(std::string_view value) {
    const std::uint32_t start = hash_start_ != npos ? hash_start_ : static_cast<std::uint32_t>(buffer_.size());
    buffer_.resize(start);
    hash_start_ = npos;
    if (value.empty()) return;
    std::string input = clean_setter_input(value.front() == '#' ? value.substr(1) : value);
    hash_start_ = start;
    buffer_ += '#';
    append_encoded(buffer_, input, fragment_set);
}

}  // namespace url
