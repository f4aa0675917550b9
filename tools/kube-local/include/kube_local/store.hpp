#pragma once
// The objects of the local API server and the rules of a real API server for writing them.
//
// Everything runs on one thread: no call blocks and no call is safe to make concurrently.
// Objects are kept as parsed JSON, indexed by kind, namespace and name. Every stored write takes
// the next value of one global resourceVersion counter and appends one event to a bounded
// history, from which watches start; listeners hear each event as it happens.
//
// Rules kept here (as a real server keeps them): status subresource isolation, generation bumps
// on changes outside metadata/status, finalizers holding deletions, Secret stringData folded
// into data, server-side apply with per-manager field ownership and conflicts, managedFields
// recorded for every write, and no stored write (no resourceVersion, no event) for a write
// that changes nothing.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube_local/api_error.hpp"
#include "kube_local/kinds.hpp"
#include "kube_local/selector.hpp"

namespace kube_local {

struct StoreOptions {
    std::size_t history_limit = 10000;  // events kept for watches that resume
    // Objects of a missing namespace are refused (404) unless this is set; the namespaces a
    // new cluster has (default, kube-system, kube-public, kube-node-lease) exist from the start.
    bool create_namespaces = false;
};

struct WriteOptions {
    std::string api_version{};  // of the request path: "v1", "apps/v1"
    std::string field_manager{};
    std::string subresource{};  // "" or "status"
    bool dry_run = false;
    std::string field_validation{};  // Ignore, Warn (default) or Strict: unknown fields of custom resources
};

enum class PatchType { merge, json, strategic, apply };

struct Written {
    int code = 200;  // 200, or 201 when the write created the object
    std::shared_ptr<const nlohmann::json> body;  // the object as stored (shared, never copied), or a Status
    bool stored = false;  // false for a write that changed nothing (or a dry run)
    // The watch line of the write's event when `body` is its object: the answer is the same
    // text, written once for both.
    std::shared_ptr<const std::string> event_line{};

    // The JSON text of `body`, when the write has it already.
    std::optional<std::string_view> body_text() const;
};

struct WatchEvent {
    std::string type;  // ADDED, MODIFIED, DELETED
    std::string kind_key;
    std::string namespace_name;
    std::string name;
    std::uint64_t resource_version = 0;
    std::shared_ptr<const nlohmann::json> object;
    nlohmann::json old_labels;  // labels before the write, null for ADDED

    // `{"type":...,"object":...}\n`, built once and shared by every watcher that hears the event
    // as it happens. The history lets it go after that (see Store::emit): a watch that resumes
    // from an older version writes its own.
    std::shared_ptr<const std::string> line() const;
    void forget_line() const { line_.reset(); }

private:
    mutable std::shared_ptr<const std::string> line_;
};
using EventPtr = std::shared_ptr<const WatchEvent>;

// The JSON line of a watch event of any type.
std::string watch_line(std::string_view type, const nlohmann::json& object);

struct WatchFilter {
    std::string kind_key;
    std::string namespace_name;  // empty: all namespaces
    LabelSelector labels;
    FieldSelector fields;

    // How a watcher with this filter sees an event: its own type, ADDED or DELETED when the
    // write moved the object into or out of the label selection, or nothing.
    std::optional<std::string> view(const WatchEvent& event) const;
};

struct ListQuery {
    std::string namespace_name;  // empty: all namespaces (or a cluster-scoped kind)
    LabelSelector labels;
    FieldSelector fields;
    std::size_t limit = 0;  // 0: no paging
    std::string continue_token;
};

class Store {
public:
    explicit Store(Registry& registry, StoreOptions options = {});

    Registry& registry() { return registry_; }
    std::uint64_t resource_version() const { return revision_; }

    std::expected<nlohmann::json, ApiError> get(const Kind& kind, std::string_view ns, std::string_view name) const;
    // The stored object itself (never changed in place), or null: a reader that only writes it
    // out needs no copy.
    std::shared_ptr<const nlohmann::json> object(const Kind& kind, std::string_view ns, std::string_view name) const {
        return stored(kind, ns, name);
    }
    // A `<Kind>List` with the list's resourceVersion; items carry `version`'s apiVersion.
    std::expected<nlohmann::json, ApiError> list(const Kind& kind, std::string_view version,
                                                 const ListQuery& query) const;
    // The same list without copying objects: `items` point into the store and stay valid until
    // the next write.
    struct ListView {
        std::vector<std::shared_ptr<const nlohmann::json>> items;
        std::string resource_version;
        std::string continue_token;  // empty when the list is complete
        // How many objects come after this page, as a server says for a paged list without
        // selectors (with them it does not know without reading on).
        std::optional<std::size_t> remaining;
    };
    std::expected<ListView, ApiError> list_view(const Kind& kind, const ListQuery& query) const;

    std::expected<Written, ApiError> create(const Kind& kind, std::string_view ns, nlohmann::json body,
                                            const WriteOptions& options);
    std::expected<Written, ApiError> replace(const Kind& kind, std::string_view ns, std::string_view name,
                                             nlohmann::json body, const WriteOptions& options);
    // `body` is the raw request body (YAML allowed for apply). `force` only for apply.
    std::expected<Written, ApiError> patch(const Kind& kind, std::string_view ns, std::string_view name,
                                           PatchType type, std::string_view body, const WriteOptions& options,
                                           bool force);
    // `options` is a DeleteOptions body (preconditions honoured) or null.
    std::expected<Written, ApiError> remove(const Kind& kind, std::string_view ns, std::string_view name,
                                            const nlohmann::json& options, bool dry_run);

    // Starts a watch: the events to send first (synthetic ADDEDs for every matching object when
    // `from` is absent or 0, else the history after `from`) paired with the type each is seen
    // as; then `listener` hears every later event until unsubscribed. A `from` older than the
    // history is an `Expired` (410) error.
    using Listener = std::function<void(const EventPtr&)>;
    struct Opened {
        std::vector<std::pair<std::string, EventPtr>> initial;
        std::uint64_t subscription = 0;
    };
    std::expected<Opened, ApiError> open_watch(const WatchFilter& filter, std::optional<std::uint64_t> from,
                                               Listener listener);
    void unsubscribe(std::uint64_t subscription);

    // Number of objects of a kind (all namespaces).
    std::size_t count(const Kind& kind) const;

private:
    using NameMap = std::map<std::string, std::shared_ptr<const nlohmann::json>, std::less<>>;
    struct KindObjects {
        std::map<std::string, NameMap, std::less<>> by_namespace;
        std::size_t count = 0;
    };

    const nlohmann::json* find(const Kind& kind, std::string_view ns, std::string_view name) const;
    std::shared_ptr<const nlohmann::json> stored(const Kind& kind, std::string_view ns, std::string_view name) const;
    std::expected<Written, ApiError> commit(const Kind& kind, std::string_view ns, std::string_view name,
                                            const nlohmann::json* old, nlohmann::json next,
                                            const WriteOptions& options, nlohmann::json* apply_entries);
    std::expected<Written, ApiError> apply(const Kind& kind, std::string_view ns, std::string_view name,
                                           std::string_view body, const WriteOptions& options, bool force);
    void put(const Kind& kind, std::string_view ns, std::string_view name, std::shared_ptr<const nlohmann::json> object);
    void erase(const Kind& kind, std::string_view ns, std::string_view name);
    // Records the event and tells the listeners; answers its line, which the history does not keep.
    // `ns` and `name` are the object's, as the write's path named them.
    std::shared_ptr<const std::string> emit(std::string type, const Kind& kind, std::string_view ns,
                                            std::string_view name, std::shared_ptr<const nlohmann::json> object,
                                            nlohmann::json old_labels);
    void drop_kind(const Kind& kind);
    bool namespace_stored(std::string_view name) const;
    void bootstrap_namespaces();

    Registry& registry_;
    StoreOptions options_;
    std::uint64_t revision_ = 0;
    std::map<std::string, KindObjects, std::less<>> objects_;
    std::deque<EventPtr> history_;
    std::uint64_t history_floor_ = 0;  // resourceVersion of the newest event dropped from history
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_subscription_ = 1;
};

// Current time as RFC 3339 with seconds, UTC.
std::string now_rfc3339();
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kube_local
