/*
 * Builds the paths and query strings of Kubernetes API requests. Each longer path extends a
 * shorter one in the same string: group and version, then namespace and plural, then the object's
 * name, then the subresource. Values that come from the caller are percent-encoded on the way in,
 * while slashes and query keys are written as they are. A query string is either empty or starts
 * with its own question mark, so it can be put straight after a path.
 */
#include "kube/core/path.hpp"

namespace kube {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Appends `text` percent-encoded; a run of unreserved characters (every name and namespace,
// which are DNS labels) goes in whole.
void append_encoded(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // Start of the unreserved run that has not been copied yet.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // char may be signed; a negative value shifted right would index outside hex.
        const auto c = static_cast<unsigned char>(text[i]);
        if (unreserved(c)) continue;
        out.append(text.data() + run, i - run);
        // For a slash, 0x2F, the halves are 2 and 15, giving %2F. There is no terminator, so
        // sizeof is 3.
        const char escaped[] = {'%', hex[c >> 4], hex[c & 15]};
        out.append(escaped, sizeof escaped);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

void add(std::string& out, std::string_view key, std::string_view value) {
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    append_encoded(out, value);
}

std::string_view boolean(bool b) { return b ? "true" : "false"; }

void append_group_version(std::string& out, const Resource& r) {
    // The core group has an empty name and its own root: /api/v1, against /apis/apps/v1.
    if (r.group.empty()) {
        out += "/api/";
    } else {
        out += "/apis/";
        append_encoded(out, r.group);
        out += '/';
    }
    append_encoded(out, r.version);
}

void append_collection(std::string& out, const Resource& r, const std::optional<std::string>& ns) {
    append_group_version(out, r);
    // A namespace given for a cluster-wide resource is ignored; a namespaced resource without one
    // gives the collection across all namespaces.
    if (r.namespaced && ns) {
        out += "/namespaces/";
        append_encoded(out, *ns);
    }
    out += '/';
    append_encoded(out, r.plural);
}

}  // namespace

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_encoded(out, text);
    return out;
}

std::string group_version_path(const Resource& r) {
    std::string p;
    append_group_version(p, r);
    return p;
}

std::string collection_path(const Resource& r, const std::optional<std::string>& ns) {
    std::string p;
    p.reserve(128);
    append_collection(p, r, ns);
    return p;
}

std::string object_path(const Resource& r, const std::optional<std::string>& ns, std::string_view name) {
    std::string p;
    p.reserve(160);
    append_collection(p, r, ns);
    p += '/';
    append_encoded(p, name);
    return p;
}

std::string subresource_path(const Resource& r, const std::optional<std::string>& ns, std::string_view name,
                             std::string_view subresource) {
    std::string p = object_path(r, ns, name);
    p += '/';
    append_encoded(p, subresource);
    return p;
}

std::string query_string(const Query& q) {
    // Unset options leave no trace: watch and limit 500 alone give ?watch=true&limit=500.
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
