/*
 * Produces the names, passwords, connection URIs and ownership texts of tenant databases, without
 * opening a connection itself. One identifier serves as both user and database name in the URI,
 * and tenant_uri_password undoes the encoding that build_tenant_uri applies. The functions keep no
 * state of their own; apart from the random password, equal inputs give equal results.
 */
#include "db.hpp"

#include <openssl/rand.h>

#include <array>

#include "hash.hpp"

namespace bouncer::db {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view PREFIX = "soju_";
constexpr std::string_view OWNER_PREFIX = "irc.hosting.dev/namespace=";
constexpr std::size_t HASH_DIGITS = 10;

// Explicit ranges keep the test independent of the locale, unlike isalnum.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percent_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Without the cast, bytes from 0x80 up could be negative and index outside the hex table.
        // Byte 0xC3 becomes "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs two more characters after the "%". An incomplete or non-hex escape such as "%4" or
        // "%zz" is kept literally.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::string generate_password() {
    // 248 = 4 * 62: bytes at or above it are drawn again, so every character is equally likely.
    constexpr unsigned limit = 4 * ALPHABET.size();
    std::string out;
    out.reserve(PASSWORD_LENGTH);
    std::array<unsigned char, 64> buf{};
    while (out.size() < PASSWORD_LENGTH) {
        if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) continue;
        for (unsigned char b : buf) {
            // Byte 247 maps to index 61, the last character. Bytes 248 to 255 would map to 0 to 7
            // again and favour "A" to "H".
            if (b >= limit) continue;
            out.push_back(ALPHABET[b % ALPHABET.size()]);
            if (out.size() == PASSWORD_LENGTH) break;
        }
    }
    return out;
}

std::string tenant_identifier(std::string_view bouncer_name) {
    std::string id(PREFIX);
    if (PREFIX.size() + bouncer_name.size() <= MAX_IDENTIFIER_BYTES) {
        id += bouncer_name;
        return id;
    }
    // The hash of the full name keeps long names with the same beginning apart. With a limit of 63
    // bytes, keep is 63 - 5 - 1 - 10 = 47, and the parts add up to 63 again.
    std::size_t keep = MAX_IDENTIFIER_BYTES - PREFIX.size() - 1 - HASH_DIGITS;
    std::string_view head = bouncer_name.substr(0, keep);
    // Never cut a UTF-8 sequence in two (names from the CRD are ASCII; this keeps others valid).
    while (!head.empty() && (static_cast<unsigned char>(bouncer_name[head.size()]) & 0xC0) == 0x80)
        head.remove_suffix(1);
    id += head;
    id += '_';
    id += sha256_hex(bouncer_name, HASH_DIGITS);
    return id;
}

std::string build_tenant_uri(std::string_view db_host, std::uint16_t db_port, std::string_view bouncer_name,
                             std::string_view password) {
    std::string id = tenant_identifier(bouncer_name);
    // A colon marks an IPv6 address, which needs brackets to set it apart from the port: "::1"
    // becomes "[::1]". The host must therefore come without a port or brackets.
    std::string host = db_host.find(':') != std::string_view::npos ? "[" + std::string(db_host) + "]"
                                                                    : percent_encode(db_host);
    // Encoding keeps delimiters in the password from splitting the URI: "a/b@c" is written as
    // "a%2Fb%40c".
    return "postgres://" + percent_encode(id) + ":" + percent_encode(password) + "@" + host + ":" +
           std::to_string(db_port) + "/" + percent_encode(id);
}

std::optional<std::string> tenant_uri_password(std::string_view uri) {
    auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = uri.substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view userinfo = authority.substr(0, at);
    // The first colon ends the user name, so later ones belong to the password. An empty password
    // gives an empty string, not an absent value.
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return percent_decode(userinfo.substr(colon + 1));
}

std::string owner_record(std::string_view ns) { return std::string(OWNER_PREFIX) + std::string(ns); }

// A comment without the prefix gives no owner, while the bare prefix gives an empty namespace.
std::optional<std::string> parse_owner_record(std::string_view comment) {
    if (!comment.starts_with(OWNER_PREFIX)) return std::nullopt;
    return std::string(comment.substr(OWNER_PREFIX.size()));
}

}  // namespace bouncer::db
