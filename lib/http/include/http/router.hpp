#pragma once
// Routes: a method and a path pattern to a handler.
//
// Patterns are absolute paths whose segments are literals or parameters:
//   "/bots/{id}/logs"     {id} matches any one non-empty segment, delivered percent-decoded
//   "/jobs/{n:int}"       {n:int} matches only a decimal signed 64-bit integer
// A path is split at '/' before it is decoded, so "%2F" stays inside its segment. A segment that
// matches no route answers 404; a path that matches with another method 405 (with Allow); a
// target that is no origin-form or absolute-form path, or holds a bad percent escape or an
// encoded NUL, 400. Where several patterns match, the one with a literal at the first differing
// segment wins ("/bots/new" over "/bots/{id}"). The query string plays no part in matching.
//
// A router is filled before the server starts and only read afterwards (safe from any thread).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/server_error.hpp"

namespace http {

struct RouteMatch {
    // ok when a route matched; otherwise not_found, method_not_allowed or bad_request.
    Status status = Status::not_found;
    const Handler* handler = nullptr;
    std::string pattern;
    Params params;
    std::string allow;  // for method_not_allowed: the methods the path takes, e.g. "GET, POST"
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Fails with bad_route for a malformed pattern (not starting with '/', empty segment, bad
    // parameter syntax or type, a parameter name used twice) or the same method and pattern twice.
    std::expected<void, ServerError> add(Method method, std::string_view pattern, Handler handler);

    // Matching only, no I/O; `target` is the request-target (query and all).
    RouteMatch match(Method method, std::string_view target) const;

private:
    struct Route;
    std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace http
