#pragma once
// What a reconcile pass asks of the runtime once it is done.

#include <chrono>
#include <optional>

namespace kube::runtime {

class Action {
public:
    // Run the next pass after `delay`, or sooner when the object changes.
    static Action requeue(std::chrono::milliseconds delay) { return Action(delay); }
    // Run the next pass only when the object changes.
    static Action await_change() { return Action(std::nullopt); }

    // The delay of a requeue; absent for await_change.
    const std::optional<std::chrono::milliseconds>& requeue_after() const { return after_; }

    friend bool operator==(const Action&, const Action&) = default;

private:
    explicit Action(std::optional<std::chrono::milliseconds> after) : after_(after) {}
    std::optional<std::chrono::milliseconds> after_;
};

}  // namespace kube::runtime
