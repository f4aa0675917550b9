#pragma once
// Per-object exponential backoff for failed passes: 1 s, 2 s, 4 s ... capped at 5 minutes, back to
// the start after a success. A failing object is retried soon at first and rarely later, never in
// a hot loop.

#include <chrono>
#include <string>
#include <unordered_map>

namespace kube::runtime {

class Backoff {
public:
    using duration = std::chrono::milliseconds;

    explicit Backoff(duration base = std::chrono::seconds(1), duration cap = std::chrono::minutes(5))
        : base_(base), cap_(cap) {}

    // The delay before the next attempt after one more failure.
    duration next() {
        duration d = base_;
        for (unsigned i = 0; i < failures_ && d < cap_; ++i) d *= 2;
        if (d > cap_) d = cap_;
        if (d < cap_) ++failures_;
        return d;
    }
    void reset() { failures_ = 0; }
    unsigned failures() const { return failures_; }

private:
    duration base_;
    duration cap_;
    unsigned failures_ = 0;
};

// One Backoff per object key. Not thread-safe: the runtime calls it from its own strand.
class BackoffMap {
public:
    explicit BackoffMap(Backoff::duration base = std::chrono::seconds(1),
                        Backoff::duration cap = std::chrono::minutes(5))
        : base_(base), cap_(cap) {}

    Backoff::duration failed(const std::string& key) {
        return map_.try_emplace(key, base_, cap_).first->second.next();
    }
    // Most objects never failed: no key is hashed for them.
    void succeeded(const std::string& key) {
        if (!map_.empty()) map_.erase(key);
    }
    void forget(const std::string& key) {
        if (!map_.empty()) map_.erase(key);
    }
    std::size_t size() const { return map_.size(); }

private:
    Backoff::duration base_;
    Backoff::duration cap_;
    std::unordered_map<std::string, Backoff> map_;
};

}  // namespace kube::runtime
