/*
 * Tracks the server's detached streams so that a shutdown can stop them and learn when the last
 * one is gone. A lease owns its node and the registry merely links it, while the node keeps the
 * registry alive through a shared pointer. The usual path is lease, then bind once the stream
 * exists, then release when the lease dies. The list, the count and the stopping flag change under
 * one mutex.
 */
#include "server_streams.hpp"

#include <vector>

namespace http {

StreamLease::StreamLease() noexcept = default;
StreamLease::StreamLease(std::unique_ptr<detail::StreamNode> node) noexcept : node_(std::move(node)) {}
StreamLease::StreamLease(StreamLease&&) noexcept = default;
StreamLease& StreamLease::operator=(StreamLease&& other) noexcept {
    if (this != &other) {
        // The lease held so far is given back before the assignment frees its node; otherwise the
        // list would keep a dangling pointer.
        if (node_) node_->registry->release(*node_);
        node_ = std::move(other.node_);
    }
    return *this;
}
StreamLease::~StreamLease() {
    if (node_) node_->registry->release(*node_);
}

void StreamLease::bind(std::weak_ptr<DetachedStream> stream) {
    if (node_) node_->registry->bind(*node_, std::move(stream));
}

namespace detail {

StreamRegistry::StreamRegistry(std::optional<metrics::Gauge> connections, std::optional<metrics::Gauge> websockets,
                               std::function<void()> on_empty)
    : connections_(connections), websockets_(websockets), on_empty_(std::move(on_empty)) {}

StreamLease StreamRegistry::lease() {
    auto node = std::make_unique<StreamNode>();
    node->registry = shared_from_this();
    {
        std::lock_guard lock(mutex_);
        node->next = head_;
        if (head_) head_->prev = node.get();
        head_ = node.get();
        ++size_;
    }
    if (connections_) connections_->inc();
    if (websockets_) websockets_->inc();
    return StreamLease(std::move(node));
}

void StreamRegistry::bind(StreamNode& node, std::weak_ptr<DetachedStream> stream) {
    bool stop_now = false;
    {
        std::lock_guard lock(mutex_);
        node.stream = stream;
        // The stream is stored and the flag read under one lock, so a concurrent stop_all either
        // finds the stream in the list or has already set the flag for this call to act on.
        stop_now = stopping_;
    }
    if (stop_now)
        if (auto s = stream.lock()) s->stop_stream();
}

void StreamRegistry::release(StreamNode& node) {
    // The gauges first: once the list is empty, a shutdown may report and return.
    if (connections_) connections_->dec();
    if (websockets_) websockets_->dec();
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        if (node.prev) node.prev->next = node.next;
        else head_ = node.next;
        if (node.next) node.next->prev = node.prev;
        --size_;
        last = stopping_ && size_ == 0;
    }
    if (last && on_empty_) on_empty_();
}

void StreamRegistry::stop_all() {
    // The streams' own code runs outside the lock: a stream may end (and release its lease) in it.
    std::vector<std::weak_ptr<DetachedStream>> streams;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto* node = head_; node; node = node->next) streams.push_back(node->stream);
    }
    for (auto& weak : streams)
        if (auto s = weak.lock()) s->stop_stream();
}

std::size_t StreamRegistry::size() {
    std::lock_guard lock(mutex_);
    return size_;
}

}  // namespace detail
}  // namespace http
