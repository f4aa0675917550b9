#pragma once
// Decides which object's reconcile pass runs when. No I/O and no clock of its own: the controller
// feeds it changes, requeue times and finished passes, and asks it what to start.
//
// Guarantees:
// - never two passes at once for one key;
// - a change that arrives while the key's pass runs is kept and starts one more pass when the
//   running one ends, however many changes came (coalescing);
// - of a pending change and a requeue time, the earlier wins;
// - at most `concurrency` passes run at once;
// - ready keys start in the order they became due.

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kube::runtime {

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    using time_point = Clock::time_point;

    explicit Scheduler(std::size_t concurrency) : concurrency_(concurrency == 0 ? 1 : concurrency) {}

    // The object changed: a pass is due now.
    void changed(const std::string& key, time_point now) { schedule(key, now); }

    // A pass is due at `at`, unless one is due earlier already.
    void requeue(const std::string& key, time_point at) { schedule(key, at); }

    // The object is gone: drop its pending pass. A pass that runs now still ends normally.
    void forget(const std::string& key);

    // The key whose pass should start now, if any; it counts as running until finished().
    std::optional<std::string> pop(time_point now);

    // The pass of `key` ended; a change that came meanwhile is due now.
    void finished(const std::string& key) { running_.erase(key); }

    // The time of the earliest pending pass that could start (its key not running, a slot
    // free), if any.
    std::optional<time_point> next_due() const;

    bool is_running(const std::string& key) const { return running_.contains(key); }
    bool is_pending(const std::string& key) const { return due_.contains(key); }
    std::size_t pending() const { return due_.size(); }
    std::size_t running() const { return running_.size(); }

private:
    void schedule(const std::string& key, time_point at);

    std::size_t concurrency_;
    std::unordered_map<std::string, time_point> due_;
    std::set<std::pair<time_point, std::string>> order_;
    std::unordered_set<std::string> running_;
};

}  // namespace kube::runtime
