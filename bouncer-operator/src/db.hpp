#pragma once
// Tenant databases on the shared PostgreSQL server: one role and one database per bouncer name,
// and the password and connection address that the bouncer is given.
//
// Names. The role and the database share one identifier, "soju_" followed by the bouncer's name.
// When that would pass PostgreSQL's 63-byte identifier limit (bouncer names may have 63
// characters), the name is cut and a hash of the whole name appended, so two long names never
// meet in one silently truncated identifier. Identifiers always go into statements quoted by
// libpq, so the "-" of a bouncer name is fine.
//
// Ownership. The namespace a tenant belongs to is recorded as a comment on its role and its
// database ("irc.hosting.dev/namespace=<ns>"), because bouncers of the same name in two
// namespaces derive the same identifier. Provisioning a tenant recorded for another namespace
// fails before anything is changed; deprovisioning it drops nothing. A tenant without a record
// (made before records existed) is taken over by the first bouncer that provisions it.
//
// Secrets. The role's password is sent as a SCRAM-SHA-256 verifier computed on this side, so the
// clear password never reaches the server or its statement log. No function here logs.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pg {
class Connection;
}

namespace bouncer::db {

// A failure of a tenant database operation; `text` is the whole description (it becomes the
// text of the operator's `Db` error).
struct Error {
    std::string text;
};

inline constexpr std::size_t PASSWORD_LENGTH = 32;
inline constexpr std::size_t MAX_IDENTIFIER_BYTES = 63;

// A new tenant password: PASSWORD_LENGTH characters, each drawn uniformly from A-Z, a-z and 0-9
// by OpenSSL's random generator (rejection sampling keeps the draw unbiased).
std::string generate_password();

// The role and database name of a bouncer: "soju_<name>", or when longer than 63 bytes
// "soju_<first part of name>_<10 hex digits of the name's SHA-256>", exactly 63 bytes.
std::string tenant_identifier(std::string_view bouncer_name);

// postgres://<role>:<password>@<host>:<port>/<database>, each part percent-encoded where it is
// not an RFC 3986 unreserved character; an IPv6 host is written in brackets.
std::string build_tenant_uri(std::string_view db_host, std::uint16_t db_port, std::string_view bouncer_name,
                             std::string_view password);
// The password inside a URI of build_tenant_uri's form; absent when it has none.
std::optional<std::string> tenant_uri_password(std::string_view tenant_uri);

// The comment that records a tenant's namespace, and its reading (absent: no record).
std::string owner_record(std::string_view ns);
std::optional<std::string> parse_owner_record(std::string_view comment);

// Creates the tenant role (or resets its password, and LOGIN, when it exists) and the tenant
// database owned by it, and records `ns` on both. Succeeds on an existing tenant of `ns` or
// without a record; fails when either carries another namespace's record.
// A password new to the role is stretched on the verifier worker of the caller's io context
// together with other passes' (scram_batcher.hpp): the pass waits up to its gathering window.
boost::asio::awaitable<std::expected<void, Error>> provision_tenant_db(pg::Connection& client,
                                                                       std::string_view bouncer_name,
                                                                       std::string_view ns,
                                                                       std::string_view password);

enum class Deprovisioned { dropped, belongs_elsewhere };

// Stops the tenant role from logging in (skipped when it is gone), drops the database (ending
// its open sessions) and then the role. Succeeds when nothing is left; drops nothing and yields
// `belongs_elsewhere` when the tenant is recorded for another namespace.
boost::asio::awaitable<std::expected<Deprovisioned, Error>> deprovision_tenant_db(pg::Connection& client,
                                                                                  std::string_view bouncer_name,
                                                                                  std::string_view ns);

}  // namespace bouncer::db
