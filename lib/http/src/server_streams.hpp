#pragma once
// The server's record of its detached streams (Reply::upgrade_socket): one node per lease, in an
// intrusive list under one mutex, since streams live on their own strands and end on any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "http/message.hpp"
#include "metrics/metrics.hpp"

namespace http::detail {

class StreamRegistry;

struct StreamNode {
    std::shared_ptr<StreamRegistry> registry;
    StreamNode* prev = nullptr;
    StreamNode* next = nullptr;
    std::weak_ptr<DetachedStream> stream;
};

class StreamRegistry : public std::enable_shared_from_this<StreamRegistry> {
public:
    // `on_empty` runs (on the thread that released the last lease, without the lock) when the
    // last stream ends after `stop_all`.
    StreamRegistry(std::optional<metrics::Gauge> connections, std::optional<metrics::Gauge> websockets,
                   std::function<void()> on_empty);

    StreamLease lease();
    // From now on every stream is asked to stop, those that are there and those still to come.
    void stop_all();
    std::size_t size();

    // For StreamLease.
    void bind(StreamNode& node, std::weak_ptr<DetachedStream> stream);
    void release(StreamNode& node);

private:
    std::mutex mutex_;
    StreamNode* head_ = nullptr;
    std::size_t size_ = 0;
    bool stopping_ = false;
    std::optional<metrics::Gauge> connections_, websockets_;
    std::function<void()> on_empty_;
};

}  // namespace http::detail
