#pragma once
// What a reconcile pass asks of the runtime once it is done.

#include <chrono>
#include <optional>

namespace kube::runtime {

class Action {
public:
    // Waits for the next change, as await_change(); Asio's co_spawn needs results that can be
    // default-constructed.
    Action() = default;
    // Run the next pass after `delay`, or sooner when the object changes.
    static Action requeue(std::chrono::milliseconds delay) { return Action(delay); }
    // Run the next pass only when the object changes.
    static Action await_change() { return Action(std::nullopt); }
    // For error policies: run the next pass after the object's exponential backoff delay (1 s,
    // doubling up to 5 minutes, back to 1 s after a successful pass), or sooner when the object
    // changes.
    static Action backoff() { return Action(std::nullopt, true); }

    // The delay of a requeue; absent for await_change and backoff.
    const std::optional<std::chrono::milliseconds>& requeue_after() const { return after_; }
    bool is_backoff() const { return backoff_; }

    friend bool operator==(const Action&, const Action&) = default;

private:
    explicit Action(std::optional<std::chrono::milliseconds> after, bool backoff = false)
        : after_(after), backoff_(backoff) {}
    std::optional<std::chrono::milliseconds> after_;
    bool backoff_ = false;
};

}  // namespace kube::runtime
