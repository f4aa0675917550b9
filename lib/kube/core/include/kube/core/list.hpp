#pragma once
// The shapes of a collection read: a list and the events of a watch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/meta.hpp"
#include "kube/core/status.hpp"

namespace kube {

// A `<Kind>List`. Items of built-in kinds may lack their own kind/apiVersion; the records do
// not depend on them. `metadata.resource_version` is where a following watch starts.
template <typename T>
struct ObjectList {
    ListMeta metadata{};
    std::vector<T> items{};
};

enum class WatchEventType { added, modified, deleted, bookmark, error };

// "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"; anything else is absent.
std::optional<WatchEventType> parse_watch_event_type(std::string_view text);
std::string_view watch_event_type_name(WatchEventType type);

// One watch event. For added/modified/deleted `object` is the object (its last state for
// deleted); for bookmark only `object.metadata.resource_version` is filled; for error `status`
// holds the Status the server sent and `object` is left default.
template <typename T>
struct WatchEvent {
    WatchEventType type = WatchEventType::added;
    T object{};
    std::optional<Status> status{};
};

}  // namespace kube
