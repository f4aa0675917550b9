/*
 * Competes for one lease object on the API server and keeps it while leading. acquire() repeats
 * try_acquire_or_renew() until it wins, hold() repeats it to renew, and release() clears the
 * holder so that the next candidate need not wait for expiry. They are meant to run in that order,
 * linked by leading_: hold() and release() do nothing while it is false. An existing lease is
 * changed by a JSON patch that is tied to the version just read.
 */
#include "kube/runtime/leader.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.hpp"

namespace kube::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Whole seconds go through gmtime_r and the remainder is printed separately, padded to six digits:
// 42 microseconds become ".000042".
std::string micro_time_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto secs = time_point_cast<seconds>(now);
    const auto us = duration_cast<microseconds>(now - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, us);
}

namespace {

std::string default_identity() {
    // Zeroed, with its last byte kept from gethostname, so a name that fills the buffer still ends
    // in a null.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "unknown");
    return fmt::format("{}_{}", host, ::getpid());
}

}  // namespace

// api_ has to be initialized before options_: it reads options.ns, which the move then takes away.
LeaderElector::LeaderElector(Client client, LeaderOptions options)
    : api_(std::move(client), options.ns), options_(std::move(options)) {
    if (options_.identity.empty()) options_.identity = default_identity();
}

void LeaderElector::stop() {
    stopped_ = true;
    // Wakes a pause() in progress, which then sees stopped_ and returns false.
    if (timer_) static_cast<asio::steady_timer*>(timer_.get())->cancel();
}

asio::awaitable<bool> LeaderElector::pause(Clock::duration d) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
    timer_ = timer;
    // as_tuple turns the cancellation into a returned error code, where plain use_awaitable would
    // throw.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    timer_.reset();
    co_return !stopped_;
}

asio::awaitable<bool> LeaderElector::try_acquire_or_renew() {
    // Read before the requests, so a slow round trip makes the recorded renewal look older, not
    // newer.
    const auto now = Clock::now();
    const std::string stamp = micro_time_now();
    auto current = co_await api_.get_opt(options_.name);
    if (!current) {
        logging::warn("cannot read leader lease", {{"lease", options_.name}, {"error", current.error().text()}});
        co_return false;
    }
    if (!*current) {
        Lease lease;
        lease.metadata.name = options_.name;
        lease.metadata.namespace_ = options_.ns;
        lease.spec = LeaseSpec{options_.identity, static_cast<std::int32_t>(options_.lease_duration.count()), stamp,
                               stamp, 0};
        auto created = co_await api_.create(std::move(lease));
        if (!created) {
            if (!created.error().is_already_exists())
                logging::warn("cannot create leader lease", {{"lease", options_.name}, {"error", created.error().text()}});
            co_return false;
        }
        observed_ = created->spec;
        observed_at_ = now;
        last_renew_ = now;
        co_return true;
    }

    const Lease& lease = **current;
    const LeaseSpec spec = lease.spec.value_or(LeaseSpec{});
    // Expiry is timed by the local steady clock from when this process last saw the spec change,
    // so the candidates' wall clocks need not agree.
    if (!observed_ || *observed_ != spec) {
        observed_ = spec;
        observed_at_ = now;
    }
    const std::string holder = spec.holder_identity.value_or("");
    const bool ours = holder == options_.identity;
    const auto duration = std::chrono::seconds(spec.lease_duration_seconds.value_or(
        static_cast<std::int32_t>(options_.lease_duration.count())));
    // With a 15 second lease last seen changing at 100, another holder is left alone until 115. An
    // empty holder or our own identity skips the wait.
    if (!ours && !holder.empty() && observed_at_ + duration > now) co_return false;

    // Starting from the spec as read keeps acquire_time and the transition count unchanged on a
    // renewal; a takeover raises the count, say from 3 to 4.
    LeaseSpec next = spec;
    next.holder_identity = options_.identity;
    next.lease_duration_seconds = static_cast<std::int32_t>(options_.lease_duration.count());
    next.renew_time = stamp;
    if (!ours) {
        next.acquire_time = stamp;
        next.lease_transitions = spec.lease_transitions.value_or(0) + 1;
    }
    // The test makes the whole patch fail if the lease was written since the read. "replace" needs
    // an existing path, hence "add" for a lease without a spec.
    const nlohmann::json patch = nlohmann::json::array({
        {{"op", "test"}, {"path", "/metadata/resourceVersion"}, {"value", lease.metadata.resource_version.value_or("")}},
        {{"op", lease.spec ? "replace" : "add"}, {"path", "/spec"}, {"value", next}},
    });
    auto written = co_await api_.patch_json(options_.name, patch);
    if (!written) {
        // A failed test means another candidate wrote first.
        if (!written.error().is_conflict() && !written.error().is_invalid())
            logging::warn("cannot write leader lease", {{"lease", options_.name}, {"error", written.error().text()}});
        co_return false;
    }
    observed_ = written->spec;
    observed_at_ = now;
    last_renew_ = now;
    if (!ours) logging::info("took leader lease", {{"lease", options_.name}, {"identity", options_.identity}});
    co_return true;
}

// Log lines are written from plain functions: g++ 12 miscompiles some coroutines that build
// initializer lists in their bodies.
void LeaderElector::log_event(const char* message) const {
    logging::info(message, {{"lease", options_.name}, {"identity", options_.identity}});
}

asio::awaitable<void> LeaderElector::acquire() {
    log_event("waiting for leader lease");
    bool won = false;
    while (!stopped_ && !won) {
        won = co_await try_acquire_or_renew();
        if (!won && !co_await pause(options_.retry_period)) break;
    }
    // A win counts even if stop() came during the request, so that release() can still give the
    // lease up.
    if (won) {
        leading_ = true;
        log_event("leading");
    }
}

asio::awaitable<void> LeaderElector::hold() {
    while (!stopped_ && leading_) {
        if (!co_await pause(options_.retry_period)) break;
        const bool renewed = co_await try_acquire_or_renew();
        // One failed renewal does not end leadership: with a deadline of 10 seconds and the last
        // renewal at 100, a failure at 108 is retried, one at 111 gives up.
        if (!renewed && Clock::now() - last_renew_ > options_.renew_deadline) {
            leading_ = false;
            log_event("lost leader lease");
        }
    }
}

asio::awaitable<void> LeaderElector::release() {
    if (!leading_) co_return;
    leading_ = false;
    auto current = co_await api_.get_opt(options_.name);
    // The lease may have changed hands since the last renewal, and another holder's must not be
    // cleared.
    if (!current || !*current || !(*current)->spec ||
        (*current)->spec->holder_identity.value_or("") != options_.identity)
        co_return;
    LeaseSpec next = *(*current)->spec;
    const std::string stamp = micro_time_now();
    next.holder_identity = "";
    next.lease_duration_seconds = 1;
    next.acquire_time = stamp;
    next.renew_time = stamp;
    const nlohmann::json patch = nlohmann::json::array({
        {{"op", "test"}, {"path", "/metadata/resourceVersion"}, {"value", (*current)->metadata.resource_version.value_or("")}},
        {{"op", "replace"}, {"path", "/spec"}, {"value", next}},
    });
    if (auto r = co_await api_.patch_json(options_.name, patch); r)
        logging::info("released leader lease", {{"lease", options_.name}});
}

}  // namespace kube::runtime
