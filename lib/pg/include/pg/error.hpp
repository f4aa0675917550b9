#pragma once
// The one failure value of the PostgreSQL layer.
//
// Every operation returns std::expected<T, pg::Error>. Server errors keep the server's SQLSTATE
// and message; their kind comes from the SQLSTATE (a few codes callers branch on get their own
// kind, every other code falls back to the kind of its class). `text()` is what goes into other
// components' errors and into logs; it never holds a password.

#include <string>
#include <string_view>

namespace pg {

enum class ErrorKind {
    // Raised by this library, not by the server.
    connection,      // connecting failed, or the connection broke during an operation
    timeout,         // an operation passed its deadline (the connection is discarded)
    pool_exhausted,  // no connection freed up within the pool's wait bound
    pool_closed,     // the pool was closed
    decode,          // a value could not be read as the requested type, or rows were not as expected
    usage,           // the caller broke a precondition (bad settings, bad column, ...)
    skipped,         // a statement of a pipeline not run because an earlier one failed
    // From the server, by SQLSTATE.
    unique_violation,           // 23505
    foreign_key_violation,      // 23503
    not_null_violation,         // 23502
    check_violation,            // 23514
    integrity_violation,        // rest of class 23
    undefined_object,           // 42704, 42883 (function), 42P01 (table), 42703 (column)
    duplicate_object,           // 42710, 42P04 (database), 42P07 (table), 42723 (function)
    syntax_error,               // 42601
    insufficient_privilege,     // 42501
    syntax_or_access,           // rest of class 42
    invalid_catalog,            // class 3D: the database does not exist
    invalid_authorization,      // class 28: bad password, unknown role
    invalid_transaction_state,  // class 25 (e.g. CREATE DATABASE inside a transaction block)
    data_exception,             // class 22
    transaction_rollback,       // class 40: serialization failure, deadlock
    object_in_use,              // 55006 (e.g. DROP DATABASE while someone is connected)
    operator_intervention,      // class 57: query canceled, server shutting down
    insufficient_resources,     // class 53: too many connections, out of memory or disk
    server,                     // any other SQLSTATE
};

struct Error {
    ErrorKind kind = ErrorKind::usage;
    std::string message;   // the server's primary message, or this library's description
    std::string sqlstate;  // five characters for server errors, empty otherwise
    std::string detail;    // the server's DETAIL line, if any

    // "unique violation: duplicate key value violates unique constraint \"x\" (SQLSTATE 23505)"
    std::string text() const;

    // True for errors that come from the server (kind derived from a SQLSTATE).
    bool from_server() const { return !sqlstate.empty(); }
};

// The kind a SQLSTATE maps to (see ErrorKind); unknown or malformed codes give `server`.
ErrorKind kind_of_sqlstate(std::string_view sqlstate);

// "unique violation", "pool exhausted", ...
std::string_view kind_name(ErrorKind kind);

Error make_error(ErrorKind kind, std::string message);

}  // namespace pg
