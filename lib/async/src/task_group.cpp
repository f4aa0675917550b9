/*
 * Runs detached coroutines and tracks them in a shared table until they end. spawn() enters a task
 * under a fresh id and starts it on its own strand; the completion handler logs the outcome and
 * then calls finish(), which erases the id and wakes the waiters once the table is empty. cancel()
 * sets the stopping flag and posts a cancellation to each listed task. Handlers hold the
 * GroupState by shared_ptr, so tasks may outlive the TaskGroup. The mutex guards the flag, the id
 * counter, the table and the idle list.
 */
#include "async/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <unordered_map>

#include "async/detail/wait_list.hpp"
#include "log/log.hpp"

namespace async {
namespace detail {

struct IdleWaiter : Waiter<IdleWaiter> {};

struct Task {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
};

struct GroupState {
    explicit GroupState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

    boost::asio::any_io_executor executor;
    mutable std::mutex mutex;
    bool stopping = false;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, Task> tasks;
    WaitList<IdleWaiter> idle;

    void finish(std::uint64_t id) {
        Wakeups wakeups;
        std::lock_guard lock(mutex);
        tasks.erase(id);
        if (tasks.empty())
            while (!idle.empty()) idle.wake_front(wakeups);
    }
};

// Goes through the task's strand because a cancellation_signal is not thread-safe and must not be
// emitted while the task runs. The captured shared_ptr keeps the signal alive until then, even if
// the task has ended.
void emit_cancel(const Task& task) {
    boost::asio::post(task.strand,
                      [signal = task.signal] { signal->emit(boost::asio::cancellation_type::terminal); });
}

void log_outcome(const std::string& name, std::exception_ptr failure, bool stopping) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // An operation_aborted that arrives before cancel() was called still counts as a failure
        // and is logged as an error.
        if (stopping && e.code() == boost::asio::error::operation_aborted)
            logging::debug("task cancelled", {{"task", name}});
        else
            logging::error("task failed", {{"task", name}, {"error", e.what()}});
    } catch (const std::exception& e) {
        logging::error("task failed", {{"task", name}, {"error", e.what()}});
    } catch (...) {
        logging::error("task failed", {{"task", name}, {"error", "unknown exception"}});
    }
}

}  // namespace detail

TaskGroup::TaskGroup(boost::asio::any_io_executor executor)
    : state_(std::make_shared<detail::GroupState>(std::move(executor))) {}

TaskGroup::~TaskGroup() {
    cancel();
}

void TaskGroup::spawn(std::string name, boost::asio::awaitable<void> task) {
    auto strand = boost::asio::make_strand(state_->executor);
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    std::uint64_t id = 0;
    bool stopping = false;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        // Entered before co_spawn, since the task may end on another thread at once and finish()
        // has to find its id.
        state_->tasks.emplace(id, detail::Task{strand, signal});
        stopping = state_->stopping;
    }
    boost::asio::co_spawn(
        strand, std::move(task),
        boost::asio::bind_cancellation_slot(
            signal->slot(), [state = state_, id, signal, name = std::move(name)](std::exception_ptr failure) {
                bool stop = false;
                {
                    std::lock_guard lock(state->mutex);
                    stop = state->stopping;
                }
                // Logged before finish(), so wait() cannot report the group idle while this
                // outcome is still unlogged.
                detail::log_outcome(name, failure, stop);
                state->finish(id);
            }));
    // Comes after co_spawn, which installs the handler in the slot; a signal emitted with no
    // handler there is lost.
    if (stopping) detail::emit_cancel(detail::Task{strand, signal});
}

void TaskGroup::cancel() {
    std::vector<detail::Task> running;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->stopping = true;
        // The copies share each signal, so the posts below can run without the mutex while tasks
        // finish and leave the table.
        for (const auto& [id, task] : state_->tasks) running.push_back(task);
    }
    for (const auto& task : running) detail::emit_cancel(task);
}

bool TaskGroup::stop_requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopping;
}

std::size_t TaskGroup::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}

boost::asio::awaitable<bool> TaskGroup::wait(std::chrono::steady_clock::duration limit) {
    auto state = state_;
    // Takes the state as a parameter, which is copied into the coroutine frame and so stays valid
    // while it is suspended.
    auto idle = [](std::shared_ptr<detail::GroupState> s) -> boost::asio::awaitable<void> {
        auto waiter = std::make_shared<detail::IdleWaiter>();
        auto ec = co_await detail::park(
            s, s->mutex, s->idle, waiter, [&](detail::Wakeups&) { return s->tasks.empty(); },
            [](detail::IdleWaiter&, detail::Wakeups&) {});
        if (ec) throw boost::system::system_error(ec);
    };
    // A timeout ends just this wait; the tasks themselves go on running.
    auto done = co_await with_timeout(limit, idle(state));
    co_return done.has_value();
}

}  // namespace async
