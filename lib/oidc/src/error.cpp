/*
 * Turns error kinds into fixed words and joins them with the optional detail to give one line of
 * text, such as "jwks"-style details after "discovery: ".
 */
#include "oidc/error.hpp"

namespace oidc {

// The returned view points at a string literal, so it stays valid for the whole run.
std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::malformed:
            return "malformed";
        case ErrorKind::unsupported_algorithm:
            return "unsupported algorithm";
        case ErrorKind::unknown_key:
            return "unknown key";
        case ErrorKind::bad_key:
            return "bad key";
        case ErrorKind::bad_signature:
            return "bad signature";
        case ErrorKind::invalid_claims:
            return "invalid claims";
        case ErrorKind::expired:
            return "expired";
        case ErrorKind::discovery:
            return "discovery";
        case ErrorKind::provider:
            return "provider error";
        case ErrorKind::transport:
            return "transport";
        case ErrorKind::session:
            return "session";
        case ErrorKind::config:
            return "config";
        case ErrorKind::crypto:
            return "crypto";
    }
    // Reached only for a value without a case above. Leaving out a `default` lets compilers warn
    // when a new kind is not handled.
    return "unknown";
}

std::string Error::text() const {
    std::string out(error_kind_name(kind));
    // An empty detail gives the bare kind, "expired" rather than "expired: ".
    if (!detail.empty()) {
        out += ": ";
        out += detail;
    }
    return out;
}

}  // namespace oidc
