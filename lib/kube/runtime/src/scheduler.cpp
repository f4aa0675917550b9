#include "kube/runtime/scheduler.hpp"

namespace kube::runtime {

void Scheduler::schedule(const std::string& key, time_point at) {
    auto [it, inserted] = due_.try_emplace(key, at);
    if (!inserted) {
        if (it->second <= at) return;
        order_.erase({it->second, key});
        it->second = at;
    }
    order_.emplace(at, key);
}

void Scheduler::forget(const std::string& key) {
    auto it = due_.find(key);
    if (it == due_.end()) return;
    order_.erase({it->second, key});
    due_.erase(it);
}

std::optional<std::string> Scheduler::pop(time_point now) {
    if (running_.size() >= concurrency_) return std::nullopt;
    // Keys that are running stay pending and are skipped; there are at most `concurrency` of them.
    for (auto it = order_.begin(); it != order_.end() && it->first <= now; ++it) {
        if (running_.contains(it->second)) continue;
        std::string key = it->second;
        order_.erase(it);
        due_.erase(key);
        running_.insert(key);
        return key;
    }
    return std::nullopt;
}

std::optional<Scheduler::time_point> Scheduler::next_due() const {
    // With every slot taken nothing can start before a pass ends, and the end of a pass wakes
    // the controller anyway; a due time in the past here would make it spin.
    if (running_.size() >= concurrency_) return std::nullopt;
    for (const auto& [at, key] : order_)
        if (!running_.contains(key)) return at;
    return std::nullopt;
}

}  // namespace kube::runtime
