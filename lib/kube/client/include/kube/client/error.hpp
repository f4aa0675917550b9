#pragma once
// The one failure value of the cluster client. It carries either the API's own Status (code,
// reason, message), the transport failure of the HTTP layer, a body that could not be decoded,
// or a configuration problem, and has a readable text form:
//
//   kubernetes error: configmaps "x" not found (NotFound, 404)
//   kubernetes error: http connect 127.0.0.1:6443: Connection refused
//
// A 410 (a watch or list from a resource version the server no longer holds, as an HTTP status
// or as an ERROR watch event) is a kind of its own: the caller must list again.

#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "kube/core/status.hpp"

namespace kube {

enum class ErrorKind {
    api,        // the server answered with an error status; `status` holds its Status
    gone,       // 410 Gone / Expired; `status` holds the Status
    transport,  // no answer; `transport` holds the HTTP failure
    decode,     // an answer that is not the JSON expected; `message` says why
    config,     // settings that cannot be used; `message` says why
};

struct Error {
    ErrorKind kind = ErrorKind::api;
    Status status{};
    std::optional<http::ClientError> transport{};
    std::string message{};

    // The HTTP status for api and gone errors, 0 otherwise.
    int code() const;
    // The Status reason ("NotFound", "AlreadyExists", ...), empty when there is none.
    std::string_view reason() const;

    bool is_not_found() const { return code() == 404; }
    bool is_already_exists() const { return code() == 409 && reason() == "AlreadyExists"; }
    bool is_conflict() const { return code() == 409 && reason() != "AlreadyExists"; }
    bool is_invalid() const { return code() == 422; }
    bool is_gone() const { return kind == ErrorKind::gone; }

    std::string text() const;

    static Error from_status(Status status);
    static Error from_transport(http::ClientError e);
    static Error decode_failure(std::string message);
    static Error config_failure(std::string message);
};

// The Status for an error answer: the body's Status when it holds one, else one made from the
// HTTP code alone (reason by code, message naming the code and the start of the body).
Status status_from_response(unsigned http_code, std::string_view body);

}  // namespace kube
