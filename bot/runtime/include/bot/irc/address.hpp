#pragma once
// Where a bot connects, and which resolved addresses it may reach.
//
//   auto addr = bot::irc::parse_network_addr("ircs://irc.example.net");   // TLS, port 6697
//   auto allow = bot::irc::parse_allow_list("127.0.0.1/32,10.1.0.0/16");
//   if (auto why = bot::irc::refusal(endpoint_address, *allow)) ...        // "127.0.0.1 is a loopback address"
//
// Forms of `network_addr`: "ircs://host[:port]" (TLS, 6697), "irc://host[:port]" (plain, 6667),
// "host:port" (TLS). Schemes are case-insensitive; an IPv6 literal goes in brackets; a single
// trailing '/' is accepted; user info, paths, queries and other schemes are errors.
//
// Customers choose the address, so a bot must not reach into the platform's own network: after
// name resolution every address is checked and loopback, link-local, private (RFC 1918), shared
// (CGNAT, 100.64.0.0/10), unique-local (fc00::/7), unspecified and multicast addresses, and the
// IPv4-mapped IPv6 forms of these, are refused unless the allow-list holds a CIDR that contains
// them. The check is made on the address that is then connected to, so a name that resolves
// differently a second time gains nothing.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bot::irc {

struct NetworkAddr {
    std::string host;  // a name or an IP literal, without brackets
    std::uint16_t port = 0;
    bool tls = true;

    friend bool operator==(const NetworkAddr&, const NetworkAddr&) = default;
};

struct AddressError {
    std::string detail;
    // "invalid network address: missing port"
    std::string text() const;
};

std::expected<NetworkAddr, AddressError> parse_network_addr(std::string_view text);

struct Cidr {
    boost::asio::ip::address network;  // host bits cleared
    unsigned prefix = 0;

    bool contains(const boost::asio::ip::address& a) const;
    friend bool operator==(const Cidr&, const Cidr&) = default;
};

// "10.0.0.0/8", "fd00::/8"; a bare address is a single host (/32 or /128). Host bits set below
// the prefix are cleared.
std::expected<Cidr, AddressError> parse_cidr(std::string_view text);

using AllowList = std::vector<Cidr>;

// A comma- or space-separated list of CIDRs (the `--allow-networks` setting); empty allows none.
std::expected<AllowList, AddressError> parse_allow_list(std::string_view text);

// Why a bot must not connect to `a` ("10.0.0.5 is a private address"), or nothing when it may.
std::optional<std::string> refusal(const boost::asio::ip::address& a, const AllowList& allow);

}  // namespace bot::irc
