#pragma once
// A group of detached tasks with one shutdown signal.
//
//   async::TaskGroup tasks(io.get_executor());
//   tasks.spawn("listener", listen(...));
//   ...
//   tasks.cancel();                                   // shutdown: every task gets cancelled
//   bool all_done = co_await tasks.wait(10s);         // bounded time to finish
//
// Flow and guarantees:
// - Each task runs as its own coroutine on its own strand of the group's executor.
// - A task that ends with an exception never takes the process down: the exception is logged
//   as "task failed" (fields "task", "error") at error level; a task that ends by cancellation
//   after `cancel()` is logged at debug level only ("task cancelled").
// - `cancel()` is the one signal: `stop_requested()` turns true and every running task gets a
//   terminal cancellation on its strand (so its pending wait ends with operation_aborted; a task
//   may catch it, or turn off throw_if_cancelled, to close connections before it returns). Tasks
//   spawned afterwards are cancelled as soon as they first wait. Calling it again does nothing.
// - `wait(limit)` resumes once no task runs or the limit passed: true when all finished.
// - Thread-safe. The group's state outlives the TaskGroup object while its tasks run; the
//   destructor cancels what still runs (without waiting).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "async/deadline.hpp"

namespace async {

namespace detail {
struct GroupState;
}

class TaskGroup {
  public:
    explicit TaskGroup(boost::asio::any_io_executor executor);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    // `name` shows in the log lines about the task.
    void spawn(std::string name, boost::asio::awaitable<void> task);

    void cancel();
    bool stop_requested() const;

    // Tasks still running.
    std::size_t size() const;

    // Waits until no task runs (true) or `limit` passed (false).
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);

  private:
    std::shared_ptr<detail::GroupState> state_;
};

}  // namespace async
