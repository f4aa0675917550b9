#pragma once
// The watcher's source over the cluster client: lists and watches one kind, in one namespace or
// in all of them.

#include <memory>
#include <optional>
#include <string>

#include "kube/client/client.hpp"
#include "kube/runtime/watcher.hpp"

namespace kube::runtime {

struct ApiSourceOptions {
    // Objects per list page: bounds the memory a relist needs.
    std::int64_t page_size = 100;
    // Asks the server to end each watch after this long (it is then started again).
    std::int64_t watch_timeout_seconds = 290;
    // A watch read that waits longer than this counts as a dead connection. Bookmarks arrive far
    // more often on a healthy stream.
    std::chrono::seconds idle_timeout{320};
};

// `ns` absent: all namespaces.
std::shared_ptr<Source> api_source(Client client, Resource resource, std::optional<std::string> ns,
                                   ApiSourceOptions options = {});

}  // namespace kube::runtime
