#include "bot/irc/address.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>

namespace bot::irc {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;

namespace {

std::unexpected<AddressError> fail(std::string detail) { return std::unexpected(AddressError{std::move(detail)}); }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

template <std::size_t N>
bool prefix_equal(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
    for (unsigned i = 0; i < prefix; ++i) {
        unsigned byte = i / 8, bit = 7 - i % 8;
        if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
    }
    return true;
}

template <std::size_t N>
std::array<unsigned char, N> mask(std::array<unsigned char, N> bytes, unsigned prefix) {
    for (unsigned i = prefix; i < N * 8; ++i) bytes[i / 8] &= static_cast<unsigned char>(~(1u << (7 - i % 8)));
    return bytes;
}

struct Range {
    const char* cidr;
    const char* kind;
};

// Checked in order; the first range that holds the address names it.
constexpr std::array kRefusedV4{
    Range{"0.0.0.0/8", "an unspecified"},  Range{"127.0.0.0/8", "a loopback"},
    Range{"10.0.0.0/8", "a private"},      Range{"172.16.0.0/12", "a private"},
    Range{"192.168.0.0/16", "a private"},  Range{"100.64.0.0/10", "a shared (CGNAT)"},
    Range{"169.254.0.0/16", "a link-local"}, Range{"224.0.0.0/4", "a multicast"},
};
constexpr std::array kRefusedV6{
    Range{"::/128", "an unspecified"},   Range{"::1/128", "a loopback"},   Range{"fe80::/10", "a link-local"},
    Range{"fc00::/7", "a unique-local"}, Range{"ff00::/8", "a multicast"},
};

template <std::size_t N>
std::vector<std::pair<Cidr, const char*>> build(const std::array<Range, N>& ranges) {
    std::vector<std::pair<Cidr, const char*>> out;
    for (const auto& r : ranges) out.emplace_back(*parse_cidr(r.cidr), r.kind);
    return out;
}

bool allowed(const address& a, const AllowList& allow) {
    return std::any_of(allow.begin(), allow.end(), [&](const Cidr& c) { return c.contains(a); });
}

std::optional<std::string> refused_kind(const address& a) {
    static const auto v4 = build(kRefusedV4);
    static const auto v6 = build(kRefusedV6);
    for (const auto& [cidr, kind] : a.is_v4() ? v4 : v6)
        if (cidr.contains(a)) return kind;
    return std::nullopt;
}

}  // namespace

std::string AddressError::text() const { return "invalid network address: " + detail; }

std::expected<NetworkAddr, AddressError> parse_network_addr(std::string_view text) {
    NetworkAddr out;
    bool port_required = false;
    if (starts_with_nocase(text, "ircs://")) {
        text.remove_prefix(7);
        out.tls = true;
        out.port = 6697;
    } else if (starts_with_nocase(text, "irc://")) {
        text.remove_prefix(6);
        out.tls = false;
        out.port = 6667;
    } else if (text.find("://") != text.npos) {
        return fail("unsupported scheme (use ircs:// or irc://)");
    } else {
        out.tls = true;
        port_required = true;
    }
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.empty()) return fail("missing host");
    if (text.find_first_of("/?#@") != text.npos) return fail("only host and port may follow the scheme");

    std::string_view host, port;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == text.npos) return fail("unclosed '[' in IPv6 address");
        host = text.substr(1, close - 1);
        auto after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("unexpected text after ']'");
            port = after.substr(1);
            if (port.empty()) return fail("missing port after ':'");
        }
        boost::system::error_code ec;
        auto a = asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return fail("invalid IPv6 address");
        (void)a;
    } else {
        auto colon = text.find(':');
        if (colon != text.npos && text.find(':', colon + 1) != text.npos)
            return fail("an IPv6 address must be written in brackets");
        host = text.substr(0, colon);
        if (colon != text.npos) {
            port = text.substr(colon + 1);
            if (port.empty()) return fail("missing port after ':'");
        }
        if (!is_host_name(host)) return fail(host.empty() ? "missing host" : "invalid host name");
    }
    if (!port.empty()) {
        auto p = parse_port(port);
        if (!p) return fail("port must be a number from 1 to 65535");
        out.port = *p;
    } else if (port_required) {
        return fail("missing port (use host:port, ircs://host or irc://host)");
    }
    out.host = host;
    return out;
}

bool Cidr::contains(const address& a) const {
    if (network.is_v4() && a.is_v4()) return prefix_equal(network.to_v4().to_bytes(), a.to_v4().to_bytes(), prefix);
    if (network.is_v6() && a.is_v6()) return prefix_equal(network.to_v6().to_bytes(), a.to_v6().to_bytes(), prefix);
    return false;
}

std::expected<Cidr, AddressError> parse_cidr(std::string_view text) {
    auto slash = text.find('/');
    std::string host(text.substr(0, slash));
    boost::system::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (ec) return fail("invalid CIDR \"" + std::string(text) + "\": not an IP address");
    unsigned max = a.is_v4() ? 32 : 128;
    unsigned prefix = max;
    if (slash != text.npos) {
        auto digits = text.substr(slash + 1);
        auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (digits.empty() || perr != std::errc{} || end != digits.data() + digits.size() || prefix > max)
            return fail("invalid CIDR \"" + std::string(text) + "\": prefix must be 0 to " + std::to_string(max));
    }
    if (a.is_v4()) return Cidr{address_v4(mask(a.to_v4().to_bytes(), prefix)), prefix};
    return Cidr{address_v6(mask(a.to_v6().to_bytes(), prefix)), prefix};
}

std::expected<AllowList, AddressError> parse_allow_list(std::string_view text) {
    AllowList out;
    while (!text.empty()) {
        auto end = text.find_first_of(", ");
        auto item = text.substr(0, end);
        text = end == text.npos ? std::string_view{} : text.substr(end + 1);
        if (item.empty()) continue;
        auto c = parse_cidr(item);
        if (!c) return std::unexpected(c.error());
        out.push_back(*c);
    }
    return out;
}

std::optional<std::string> refusal(const address& a, const AllowList& allow) {
    if (allowed(a, allow)) return std::nullopt;
    auto kind = refused_kind(a);
    if (!kind && a.is_v6() && a.to_v6().is_v4_mapped()) {
        auto v4 = address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
        if (allowed(v4, allow)) return std::nullopt;
        if (auto inner = refused_kind(v4)) kind = *inner + " (IPv4-mapped)";
    }
    if (!kind) return std::nullopt;
    return a.to_string() + " is " + *kind + " address";
}

}  // namespace bot::irc
