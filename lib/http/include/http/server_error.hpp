#pragma once
// The failure value of the server side of the HTTP layer (listener, router, request helpers).

#include <string>

namespace http {

enum class ServerErrorKind {
    bad_address,  // a listen address that is not host:port with an IP literal (or localhost)
    bind_failed,  // the socket could not be opened, bound or put into listening state
    bad_route,    // a route pattern that cannot be parsed, or one registered twice
    bad_input,    // malformed text given to a helper (query string, cookie attributes)
    metrics,      // the server's metric families clash with others in the registry
};

struct ServerError {
    ServerErrorKind kind;
    std::string message;
    std::string text() const { return message; }
};

}  // namespace http
