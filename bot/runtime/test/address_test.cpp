/*
 * Checks how network addresses and CIDR lists are parsed and which IP addresses the client may
 * connect to. Each test walks a table of inputs with the expected value or the exact error text,
 * so changing the wording of a message breaks these tests too. The refusal test joins both halves:
 * it parses an allow-list and asks whether an address is refused under it.
 */
#include "bot/irc/address.hpp"

#include <gtest/gtest.h>

namespace irc = bot::irc;

namespace {

TEST(NetworkAddr, Forms) {
    struct Case {
        const char* text;
        irc::NetworkAddr want;
    };
    const Case cases[] = {
        {"ircs://irc.example.net", {"irc.example.net", 6697, true}},
        {"ircs://irc.example.net:7000", {"irc.example.net", 7000, true}},
        {"IRCS://Irc.Example.Net/", {"Irc.Example.Net", 6697, true}},
        {"irc://irc.example.net", {"irc.example.net", 6667, false}},
        {"irc://127.0.0.1:16667", {"127.0.0.1", 16667, false}},
        {"irc.example.net:6697", {"irc.example.net", 6697, true}},
        {"ircs://[2001:db8::1]:6697", {"2001:db8::1", 6697, true}},
        {"ircs://[2001:db8::1]", {"2001:db8::1", 6697, true}},
        {"[::1]:7000", {"::1", 7000, true}},
    };
    for (const auto& c : cases) {
        auto got = irc::parse_network_addr(c.text);
        // ASSERT rather than EXPECT, because the next line dereferences the result.
        ASSERT_TRUE(got) << c.text << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// Covers both ends of the port range, with 0 and 65536 just outside 1 to 65535. A bare IPv6
// address with a port is refused because its last group cannot be told from a port:
// 2001:db8::1:6697 is a valid address by itself.
TEST(NetworkAddr, BadFormsSayWhy) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "invalid network address: missing host"},
        {"irc.example.net", "invalid network address: missing port (use host:port, ircs://host or irc://host)"},
        {"http://irc.example.net", "invalid network address: unsupported scheme (use ircs:// or irc://)"},
        {"ircs://", "invalid network address: missing host"},
        {"ircs://:6697", "invalid network address: missing host"},
        {"ircs://host:", "invalid network address: missing port after ':'"},
        {"ircs://host:0", "invalid network address: port must be a number from 1 to 65535"},
        {"ircs://host:65536", "invalid network address: port must be a number from 1 to 65535"},
        {"ircs://host:66x", "invalid network address: port must be a number from 1 to 65535"},
        {"ircs://user@host", "invalid network address: only host and port may follow the scheme"},
        {"ircs://host/path", "invalid network address: only host and port may follow the scheme"},
        {"ircs://ho st", "invalid network address: invalid host name"},
        {"2001:db8::1:6697", "invalid network address: an IPv6 address must be written in brackets"},
        {"ircs://[2001:db8::1", "invalid network address: unclosed '[' in IPv6 address"},
        {"ircs://[nonsense]:1", "invalid network address: invalid IPv6 address"},
        {"ircs://[::1]x", "invalid network address: unexpected text after ']'"},
    };
    for (const auto& c : cases) {
        auto got = irc::parse_network_addr(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
}

// make_address throws on malformed text, so a typing error in a table fails the test instead of
// passing unnoticed.
boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(AllowList, RefusesInternalRangesUnlessAllowed) {
    struct Case {
        const char* address;
        const char* allow;
        const char* refusal;  // nullptr: may connect
    };
    const Case cases[] = {
        {"203.0.113.7", "", nullptr},
        {"2001:db8::7", "", nullptr},
        {"8.8.8.8", "", nullptr},
        {"127.0.0.1", "", "127.0.0.1 is a loopback address"},
        {"127.9.9.9", "", "127.9.9.9 is a loopback address"},
        {"10.1.2.3", "", "10.1.2.3 is a private address"},
        {"172.16.0.1", "", "172.16.0.1 is a private address"},
        {"172.31.255.255", "", "172.31.255.255 is a private address"},
        {"172.32.0.1", "", nullptr},
        {"192.168.1.1", "", "192.168.1.1 is a private address"},
        {"100.64.0.1", "", "100.64.0.1 is a shared (CGNAT) address"},
        {"100.127.255.255", "", "100.127.255.255 is a shared (CGNAT) address"},
        {"100.128.0.1", "", nullptr},
        {"169.254.169.254", "", "169.254.169.254 is a link-local address"},
        {"0.0.0.0", "", "0.0.0.0 is an unspecified address"},
        {"224.0.0.1", "", "224.0.0.1 is a multicast address"},
        {"::1", "", "::1 is a loopback address"},
        {"::", "", ":: is an unspecified address"},
        {"fe80::1", "", "fe80::1 is a link-local address"},
        {"fd12:3456::1", "", "fd12:3456::1 is a unique-local address"},
        {"fc00::1", "", "fc00::1 is a unique-local address"},
        {"ff02::1", "", "ff02::1 is a multicast address"},
        {"::ffff:127.0.0.1", "", "::ffff:127.0.0.1 is a loopback (IPv4-mapped) address"},
        {"::ffff:10.0.0.1", "", "::ffff:10.0.0.1 is a private (IPv4-mapped) address"},
        {"::ffff:8.8.8.8", "", nullptr},
        // The allow-list lets its ranges through, and only them.
        {"127.0.0.1", "127.0.0.1", nullptr},
        {"127.0.0.2", "127.0.0.1", "127.0.0.2 is a loopback address"},
        {"10.1.2.3", "10.1.0.0/16, 192.168.0.0/24", nullptr},
        {"10.2.0.1", "10.1.0.0/16,192.168.0.0/24", "10.2.0.1 is a private address"},
        {"::ffff:127.0.0.1", "127.0.0.0/8", nullptr},
        {"fd00::5", "fd00::/8", nullptr},
        {"10.0.0.1", "0.0.0.0/0", nullptr},
    };
    for (const auto& c : cases) {
        // An empty text has to parse as a list without entries, since most cases use it to test
        // the default rules. Spaces after a comma are accepted as well.
        auto allow = irc::parse_allow_list(c.allow);
        ASSERT_TRUE(allow) << c.allow;
        // The result holds the reason for a refusal and is empty when the address may be used.
        auto why = irc::refusal(ip(c.address), *allow);
        if (c.refusal) {
            ASSERT_TRUE(why) << c.address << " allow " << c.allow;
            EXPECT_EQ(*why, c.refusal);
        } else {
            EXPECT_FALSE(why) << c.address << " allow " << c.allow << ": " << *why;
        }
    }
}

TEST(AllowList, ParsesCidrsAndRejectsNonsense) {
    auto c = irc::parse_cidr("10.1.2.3/8");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->network, ip("10.0.0.0"));  // host bits cleared
    EXPECT_EQ(c->prefix, 8u);
    // Without a prefix the entry means a single address, so the prefix is the full length: 128
    // bits for IPv6 and 32 for IPv4.
    EXPECT_EQ(irc::parse_cidr("::1")->prefix, 128u);
    EXPECT_EQ(irc::parse_cidr("1.2.3.4")->prefix, 32u);

    struct Case {
        const char* text;
        const char* error;
    };
    // The permitted maximum follows the address family, so 33 is too long for IPv4 and 129 for
    // IPv6. A missing number and trailing letters get the same message as one out of range.
    const Case bad[] = {
        {"10.0.0.0/33", "invalid network address: invalid CIDR \"10.0.0.0/33\": prefix must be 0 to 32"},
        {"::/129", "invalid network address: invalid CIDR \"::/129\": prefix must be 0 to 128"},
        {"10.0.0.0/", "invalid network address: invalid CIDR \"10.0.0.0/\": prefix must be 0 to 32"},
        {"10.0.0.0/8x", "invalid network address: invalid CIDR \"10.0.0.0/8x\": prefix must be 0 to 32"},
        {"example.net/8", "invalid network address: invalid CIDR \"example.net/8\": not an IP address"},
    };
    for (const auto& b : bad) {
        // A valid entry stands in front, which shows that one bad entry rejects the whole list and
        // that the message quotes only the bad one.
        auto got = irc::parse_allow_list(std::string("127.0.0.1,") + b.text);
        ASSERT_FALSE(got) << b.text;
        EXPECT_EQ(got.error().text(), b.error);
    }
    // Blank entries between commas are skipped, so this gives an empty list and not an error.
    EXPECT_TRUE(irc::parse_allow_list(" , ")->empty());
}

}  // namespace
