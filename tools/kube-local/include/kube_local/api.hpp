#pragma once
// The HTTP face of the store without the sockets: a request (method, target, headers we look
// at, body) becomes either a complete answer or a plan for a watch stream, which the server
// front runs. Tests drive `Api::handle` directly.
//
// Paths served: /version, /api, /api/v1, /apis, /apis/<group>/<version> (discovery),
// /openapi/v2, /openapi/v3 and /openapi/v3/<api|apis/...> (schemas, the CRDs' included), and the
// resource paths of every registered kind, with the status subresource where the kind has one.
// Lists and gets answer `Table` (meta.k8s.io/v1) when the Accept header asks for it, as kubectl
// does; everything else is JSON.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kube_local/store.hpp"

namespace kube_local {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::string content_type;
    std::string accept;
    std::string user_agent;
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

struct WatchPlan {
    WatchFilter filter;
    std::optional<std::uint64_t> from;  // absent: start with the current objects
    bool bookmarks = false;
    std::optional<int> timeout_seconds;
    std::string kind;         // for BOOKMARK objects
    std::string api_version;  // for BOOKMARK objects
};

using Outcome = std::variant<HttpReply, WatchPlan>;

struct Target {
    std::string path;
    // Percent-decoded; looked up by a view, as the handlers name parameters by literals.
    std::multimap<std::string, std::string, std::less<>> query;
    const std::string* param(std::string_view name) const;
};
Target parse_target(std::string_view target);
std::string percent_decode(std::string_view text);

struct ApiOptions {
    std::string address = "127.0.0.1:0";  // announced in /api's serverAddressByClientCIDRs
};

class Api {
public:
    explicit Api(Store& store, ApiOptions options = {});
    Outcome handle(const HttpRequest& request);
    // The same, for a request whose target the caller has parsed already.
    Outcome handle(const HttpRequest& request, const Target& target);
    Store& store() { return store_; }
    // The host:port announced in /api, known once the server is bound.
    void set_address(std::string address) { options_.address = std::move(address); }

private:
    Store& store_;
    ApiOptions options_;
};

HttpReply error_reply(const ApiError& error);

}  // namespace kube_local
