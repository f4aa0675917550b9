/*
 * Registers routes as parsed segment lists and finds the one for a request's method and target.
 * Router::add turns a pattern into segments through parse_pattern; Router::match cuts the target
 * with the same split_path, decodes each piece and compares position by position. A parameter is
 * captured under its name and read back through Params. The respond helpers build replies with the
 * length already set. Matching scans routes_ linearly, and the stable addresses of the heap-held
 * Route objects let a match hand out a pointer to the handler.
 */
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include "http/request.hpp"
#include "http/router.hpp"

namespace http {

std::optional<std::string_view> Params::get(std::string_view name) const {
    for (const auto& [key, value] : values_)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

// nullopt covers a missing name, empty text, overflow and trailing characters: "-5" gives -5,
// while "+5" and "12x" are refused.
std::optional<std::int64_t> Params::integer(std::string_view name) const {
    const auto text = get(name);
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

ServerResponse respond(Status status) {
    ServerResponse response{status, 11};
    response.content_length(0);
    return response;
}

ServerResponse respond(Status status, std::string body, std::string_view content_type) {
    ServerResponse response{status, 11};
    response.set(Field::content_type, content_type);
    response.body() = std::move(body);
    // prepare_payload takes Content-Length from the body, so it runs after the body is set.
    response.prepare_payload();
    return response;
}

namespace {

enum class SegmentKind { literal, text, integer };

struct Segment {
    SegmentKind kind;
    std::string value;  // the literal, or the parameter's name
};

// The path must start with '/', since scanning begins at index 1. "/a//b" gives "a", "" and "b",
// and the views point into path.
std::vector<std::string_view> split_path(std::string_view path) {
    // "/" has no segments; "/a/" has "a" and "".
    std::vector<std::string_view> parts;
    if (path == "/") return parts;
    std::size_t start = 1;
    while (true) {
        const auto slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(path.substr(start));
            break;
        }
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Applies the same from_chars test as Params::integer, so a captured {id:int} value converts there
// without failing.
bool is_integer(std::string_view text) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc{} && ptr == end;
}

std::expected<std::vector<Segment>, ServerError> parse_pattern(std::string_view pattern) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(
            ServerError{ServerErrorKind::bad_route, "route pattern \"" + std::string(pattern) + "\": " + std::string(why)});
    };
    if (pattern.empty() || pattern.front() != '/') return fail("must start with '/'");
    // Patterns are compared with decoded segments that have lost their query and fragment, so they
    // are kept free of '?', '#' and '%'.
    if (pattern.find_first_of("?#%") != std::string_view::npos) return fail("must be a plain path");
    std::vector<Segment> segments;
    std::set<std::string, std::less<>> names;
    for (const auto part : split_path(pattern)) {
        if (part.empty()) return fail("has an empty segment");
        if (part.front() == '{') {
            // A lone "{" fails here as well, so part has at least 2 characters and size() - 2
            // cannot wrap.
            if (part.back() != '}') return fail("a parameter must fill its segment");
            auto inner = part.substr(1, part.size() - 2);
            auto kind = SegmentKind::text;
            // "{id:int}" gives type "int" and name "id"; without a colon the kind stays text.
            if (const auto colon = inner.find(':'); colon != std::string_view::npos) {
                const auto type = inner.substr(colon + 1);
                if (type == "int")
                    kind = SegmentKind::integer;
                else if (type != "str")
                    return fail("unknown parameter type \"" + std::string(type) + "\"");
                inner = inner.substr(0, colon);
            }
            if (inner.empty()) return fail("a parameter needs a name");
            for (const char c : inner)
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return fail("bad parameter name");
            if (!names.insert(std::string(inner)).second) return fail("parameter name used twice");
            segments.push_back({kind, std::string(inner)});
        } else {
            if (part.find_first_of("{}") != std::string_view::npos) return fail("a parameter must fill its segment");
            segments.push_back({SegmentKind::literal, std::string(part)});
        }
    }
    return segments;
}

// The path of an origin-form or absolute-form target; absent for any other form.
std::optional<std::string_view> path_of(std::string_view target) {
    auto path = target_path(target);
    if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    if (!path.starts_with('/')) {
        const auto scheme = path.find("://");
        if (scheme == std::string_view::npos) return std::nullopt;
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    return path;
}

}  // namespace

struct Router::Route {
    Method method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
};

// Defaulted here, after Route is complete, because destroying a unique_ptr<Route> needs the full
// type.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

std::expected<void, ServerError> Router::add(Method method, std::string_view pattern, Handler handler) {
    auto segments = parse_pattern(pattern);
    if (!segments) return std::unexpected(segments.error());
    if (!handler)
        return std::unexpected(ServerError{ServerErrorKind::bad_route, "route " + std::string(pattern) + " has no handler"});
    // Duplicates are judged by method and exact pattern text, so "/a/{x}" and "/a/{y}" can
    // coexist; match then prefers the earlier.
    for (const auto& route : routes_) {
        if (route->method == method && route->pattern == pattern)
            return std::unexpected(ServerError{ServerErrorKind::bad_route,
                                               "route " + std::string(boost::beast::http::to_string(method)) + " " +
                                                   std::string(pattern) + " registered twice"});
    }
    routes_.push_back(std::make_unique<Route>(Route{method, std::string(pattern), std::move(*segments), std::move(handler)}));
    return {};
}

// The status is 400 for an unusable target or bad escape, 405 with allow filled when only other
// methods fit the path, and RouteMatch's initial value when no route fits.
RouteMatch Router::match(Method method, std::string_view target) const {
    RouteMatch result;
    const auto path = path_of(target);
    if (!path) {
        result.status = Status::bad_request;
        return result;
    }
    std::vector<std::string> decoded;
    for (const auto part : split_path(*path)) {
        // Decoding after the split keeps an encoded slash inside its segment: "/a%2Fb" is the one
        // segment "a/b".
        auto value = percent_decode(part);
        if (!value || value->find('\0') != std::string::npos) {
            result.status = Status::bad_request;
            return result;
        }
        decoded.push_back(std::move(*value));
    }

    const Route* best = nullptr;
    std::vector<bool> best_literals;
    std::set<std::string> allowed;
    for (const auto& route : routes_) {
        if (route->segments.size() != decoded.size()) continue;
        std::vector<bool> literals;
        bool matches = true;
        for (std::size_t i = 0; i < decoded.size() && matches; ++i) {
            const auto& segment = route->segments[i];
            switch (segment.kind) {
            case SegmentKind::literal:
                matches = decoded[i] == segment.value;
                break;
            case SegmentKind::text:
                // An empty segment matches no kind, so "/a/" does not reach a route "/a/{x}".
                matches = !decoded[i].empty();
                break;
            case SegmentKind::integer:
                matches = is_integer(decoded[i]);
                break;
            }
            literals.push_back(segment.kind == SegmentKind::literal);
        }
        if (!matches) continue;
        // Recorded only after the path has matched, so allowed holds methods valid for this path;
        // the set sorts them and removes duplicates.
        if (route->method != method) {
            allowed.insert(std::string(boost::beast::http::to_string(route->method)));
            continue;
        }
        // vector<bool> compares from the left with true above false, so the earliest literal wins:
        // for "/a/b", "/a/{x}" (1,0) beats "/{x}/b" (0,1). On a tie the route registered first
        // stays.
        if (!best || literals > best_literals) {
            best = route.get();
            best_literals = std::move(literals);
        }
    }
    if (!best) {
        if (!allowed.empty()) {
            result.status = Status::method_not_allowed;
            for (const auto& name : allowed) result.allow += (result.allow.empty() ? "" : ", ") + name;
        }
        return result;
    }
    result.status = Status::ok;
    // Points into a Route owned by this Router, which must outlive the use of the result.
    result.handler = &best->handler;
    result.pattern = best->pattern;
    for (std::size_t i = 0; i < decoded.size(); ++i)
        if (best->segments[i].kind != SegmentKind::literal) result.params.add(best->segments[i].value, std::move(decoded[i]));
    return result;
}

}  // namespace http
