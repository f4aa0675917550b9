/*
 * Sorts SQLSTATE codes into the library's error kinds and renders an error as one line of text. A
 * code is looked up first as a whole and then by its two-character class, so callers can branch on
 * a kind without knowing the codes. The text form starts with the name of the kind and appends
 * whichever of message, detail and SQLSTATE are filled in. Errors that have no SQLSTATE are built
 * from just a kind and a message.
 */
#include "pg/error.hpp"

namespace pg {

ErrorKind kind_of_sqlstate(std::string_view s) {
    // A SQLSTATE has five characters. Text of another length, the empty string included, is filed
    // as a plain server error.
    if (s.size() != 5) return ErrorKind::server;
    struct Exact {
        std::string_view code;
        ErrorKind kind;
    };
    static constexpr Exact exact[] = {
        {"23505", ErrorKind::unique_violation},   {"23503", ErrorKind::foreign_key_violation},
        {"23502", ErrorKind::not_null_violation}, {"23514", ErrorKind::check_violation},
        {"42704", ErrorKind::undefined_object},   {"42883", ErrorKind::undefined_object},
        {"42P01", ErrorKind::undefined_object},   {"42703", ErrorKind::undefined_object},
        {"42710", ErrorKind::duplicate_object},   {"42P04", ErrorKind::duplicate_object},
        {"42P07", ErrorKind::duplicate_object},   {"42723", ErrorKind::duplicate_object},
        {"42601", ErrorKind::syntax_error},       {"42501", ErrorKind::insufficient_privilege},
        {"55006", ErrorKind::object_in_use},
    };
    // Whole codes go before classes because they give the narrower answer: "23505" ends here as
    // unique_violation, while "23001" is not in the table and falls through to class "23",
    // integrity_violation.
    for (const auto& e : exact)
        if (e.code == s) return e.kind;
    const auto cls = s.substr(0, 2);
    if (cls == "23") return ErrorKind::integrity_violation;
    if (cls == "42") return ErrorKind::syntax_or_access;
    if (cls == "3D") return ErrorKind::invalid_catalog;
    if (cls == "28") return ErrorKind::invalid_authorization;
    if (cls == "25") return ErrorKind::invalid_transaction_state;
    if (cls == "22") return ErrorKind::data_exception;
    if (cls == "40") return ErrorKind::transaction_rollback;
    if (cls == "57") return ErrorKind::operator_intervention;
    if (cls == "53") return ErrorKind::insufficient_resources;
    if (cls == "08") return ErrorKind::connection;
    return ErrorKind::server;
}

// The views point at string literals, so they stay valid for the life of the program. There is no
// default label, which lets a compiler warn about an enumerator without a name; a value outside
// the enumeration falls out of the switch to "error".
std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::connection:
            return "connection error";
        case ErrorKind::timeout:
            return "timeout";
        case ErrorKind::pool_exhausted:
            return "pool exhausted";
        case ErrorKind::pool_closed:
            return "pool closed";
        case ErrorKind::decode:
            return "decode error";
        case ErrorKind::usage:
            return "usage error";
        case ErrorKind::skipped:
            return "skipped";
        case ErrorKind::unique_violation:
            return "unique violation";
        case ErrorKind::foreign_key_violation:
            return "foreign key violation";
        case ErrorKind::not_null_violation:
            return "not null violation";
        case ErrorKind::check_violation:
            return "check violation";
        case ErrorKind::integrity_violation:
            return "integrity constraint violation";
        case ErrorKind::undefined_object:
            return "undefined object";
        case ErrorKind::duplicate_object:
            return "duplicate object";
        case ErrorKind::syntax_error:
            return "syntax error";
        case ErrorKind::insufficient_privilege:
            return "insufficient privilege";
        case ErrorKind::syntax_or_access:
            return "syntax error or access rule violation";
        case ErrorKind::invalid_catalog:
            return "invalid catalog name";
        case ErrorKind::invalid_authorization:
            return "invalid authorization";
        case ErrorKind::invalid_transaction_state:
            return "invalid transaction state";
        case ErrorKind::data_exception:
            return "data exception";
        case ErrorKind::transaction_rollback:
            return "transaction rollback";
        case ErrorKind::object_in_use:
            return "object in use";
        case ErrorKind::operator_intervention:
            return "operator intervention";
        case ErrorKind::insufficient_resources:
            return "insufficient resources";
        case ErrorKind::server:
            return "server error";
    }
    return "error";
}

// Empty parts vanish together with their punctuation. A unique_violation with message "duplicate
// key", detail "id 7" and SQLSTATE 23505 reads "unique violation: duplicate key (id 7) (SQLSTATE
// 23505)"; with the message alone it is "unique violation: duplicate key".
std::string Error::text() const {
    std::string out(kind_name(kind));
    if (!message.empty()) {
        out += ": ";
        out += message;
    }
    if (!detail.empty()) {
        out += " (";
        out += detail;
        out += ')';
    }
    if (!sqlstate.empty()) {
        out += " (SQLSTATE ";
        out += sqlstate;
        out += ')';
    }
    return out;
}

// Detail and SQLSTATE stay empty, so text() shows just the kind and the message.
Error make_error(ErrorKind kind, std::string message) {
    return Error{kind, std::move(message), {}, {}};
}

}  // namespace pg
