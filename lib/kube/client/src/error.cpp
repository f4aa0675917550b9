/*
 * Builds the client's Error values, renders them as text, and turns an HTTP error answer into a
 * Status. Each factory sets the kind and the one field that belongs to it: status for api and
 * gone, transport for transport, message for decode and config. The accessors look at the kind
 * first, so they never read a field that was not filled.
 */
#include "kube/client/error.hpp"

#include "kube/core/decode.hpp"
#include "kube/core/json_parse.hpp"

namespace kube {

namespace {

// Fills in only where the body gives no reason. A body's own reason is finer: 409 maps to Conflict
// here, while a server may say AlreadyExists.
std::string_view reason_for_code(unsigned code) {
    switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "RequestEntityTooLarge";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "Unknown";
    }
}

}  // namespace

// 0 stands for no HTTP code, both for the other kinds and for a status that carries none.
int Error::code() const {
    if (kind != ErrorKind::api && kind != ErrorKind::gone) return 0;
    return status.code.value_or(0);
}

// The view points into this Error's status, so it must not outlive the Error.
std::string_view Error::reason() const {
    if (kind != ErrorKind::api && kind != ErrorKind::gone) return {};
    return status.reason ? std::string_view(*status.reason) : std::string_view();
}

// Gives, for instance, "kubernetes error: too old (Gone, 410)".
std::string Error::text() const {
    switch (kind) {
    case ErrorKind::api:
    case ErrorKind::gone: {
        std::string out = "kubernetes error: " + status.message.value_or("no message");
        out += " (" + std::string(reason().empty() ? "no reason" : reason()) + ", " + std::to_string(code()) + ")";
        return out;
    }
    case ErrorKind::transport: return "kubernetes error: " + (transport ? transport->text() : std::string("transport failure"));
    case ErrorKind::decode: return "kubernetes error: " + message;
    case ErrorKind::config: return "kubernetes configuration: " + message;
    }
    return "kubernetes error";
}

// 410 gets a kind of its own, whatever the reason says. The code is read before s is moved from.
Error Error::from_status(Status s) {
    Error e;
    e.kind = s.code == 410 ? ErrorKind::gone : ErrorKind::api;
    e.status = std::move(s);
    return e;
}

Error Error::from_transport(http::ClientError t) {
    Error e;
    e.kind = ErrorKind::transport;
    e.transport = std::move(t);
    return e;
}

Error Error::decode_failure(std::string message) {
    Error e;
    e.kind = ErrorKind::decode;
    e.message = std::move(message);
    return e;
}

Error Error::config_failure(std::string message) {
    Error e;
    e.kind = ErrorKind::config;
    e.message = std::move(message);
    return e;
}

Status status_from_response(unsigned http_code, std::string_view body) {
    auto j = parse_json(body);
    // Compared, not read as text: a `kind` of another type (a proxy's or a broken server's body)
    // made the read throw, and the exception ended the watch it came to, silently.
    if (!j.is_discarded() && j.is_object() && j.contains("kind") && j["kind"] == "Status") {
        // A Status whose fields have the wrong types fails to decode and falls through to the
        // plain-text form below.
        if (auto s = decode<Status>(j)) {
            // The body's code is the same as the answer's; trust the answer when they differ.
            s->code = static_cast<std::int32_t>(http_code);
            if (!s->reason || s->reason->empty()) s->reason = std::string(reason_for_code(http_code));
            return *s;
        }
    }
    Status s;
    s.status = "Failure";
    s.code = static_cast<std::int32_t>(http_code);
    s.reason = std::string(reason_for_code(http_code));
    // At most 200 bytes of the body are quoted, with line ends turned into spaces so the message
    // stays on one line.
    std::string text(body.substr(0, 200));
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    s.message = "the server answered " + std::to_string(http_code) + (text.empty() ? "" : ": " + text);
    return s;
}

}  // namespace kube
