#include "kube/core/path.hpp"

namespace kube {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void add(std::string& out, std::string_view key, std::string_view value) {
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    out += percent_encode(value);
}

std::string_view boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string group_version_path(const Resource& r) {
    if (r.group.empty()) return "/api/" + percent_encode(r.version);
    return "/apis/" + percent_encode(r.group) + "/" + percent_encode(r.version);
}

std::string collection_path(const Resource& r, const std::optional<std::string>& ns) {
    std::string p = group_version_path(r);
    if (r.namespaced && ns) p += "/namespaces/" + percent_encode(*ns);
    p += "/" + percent_encode(r.plural);
    return p;
}

std::string object_path(const Resource& r, const std::optional<std::string>& ns, std::string_view name) {
    return collection_path(r, ns) + "/" + percent_encode(name);
}

std::string subresource_path(const Resource& r, const std::optional<std::string>& ns, std::string_view name,
                             std::string_view subresource) {
    return object_path(r, ns, name) + "/" + percent_encode(subresource);
}

std::string query_string(const Query& q) {
    std::string out;
    if (q.field_manager) add(out, "fieldManager", *q.field_manager);
    if (q.force) add(out, "force", boolean(*q.force));
    if (q.watch) add(out, "watch", boolean(*q.watch));
    if (q.resource_version) add(out, "resourceVersion", *q.resource_version);
    if (q.allow_watch_bookmarks) add(out, "allowWatchBookmarks", boolean(*q.allow_watch_bookmarks));
    if (q.timeout_seconds) add(out, "timeoutSeconds", std::to_string(*q.timeout_seconds));
    if (q.label_selector) add(out, "labelSelector", *q.label_selector);
    if (q.field_selector) add(out, "fieldSelector", *q.field_selector);
    if (q.limit) add(out, "limit", std::to_string(*q.limit));
    if (q.continue_token) add(out, "continue", *q.continue_token);
    if (q.propagation_policy) add(out, "propagationPolicy", *q.propagation_policy);
    if (q.dry_run) add(out, "dryRun", *q.dry_run);
    return out;
}

}  // namespace kube
