#pragma once
// Leader election on a coordination.k8s.io/v1 Lease, so that two replicas of an operator never
// reconcile at once.
//
//   kube::runtime::LeaderElector elector(client, {.ns = "irc-system", .name = "bouncer-operator"});
//   co_await elector.acquire();          // returns once this process leads (or on stop())
//   co_await elector.hold();             // renews; returns when leadership is lost (or stop())
//   co_await elector.release();          // hands the lease on at once (on shutdown)
//
// The algorithm is the usual one: every retry period, read the lease; take it when it is free
// or its holder has not renewed it for the lease duration, judged by this process's own clock
// (the time it last saw the record change, never the other node's timestamps); renew it while
// leading. Every write is a JSON patch that first tests the resourceVersion that was read, so of
// two candidates racing for an expired lease exactly one wins. A leader that cannot renew within
// the renew deadline stops leading.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kube/client/client.hpp"
#include "kube/core/coordination_v1.hpp"

namespace kube::runtime {

struct LeaderOptions {
    std::string ns;
    std::string name;
    // Unique per process: host name and pid by default.
    std::string identity{};
    std::chrono::seconds lease_duration{15};
    std::chrono::seconds renew_deadline{10};
    std::chrono::seconds retry_period{2};
};

class LeaderElector {
public:
    LeaderElector(Client client, LeaderOptions options);

    boost::asio::awaitable<void> acquire();
    boost::asio::awaitable<void> hold();
    boost::asio::awaitable<void> release();
    // Ends acquire() and hold() at their next wait. Call on the elector's executor.
    void stop();

    bool leading() const { return leading_; }
    const std::string& identity() const { return options_.identity; }

    // One round: read the lease and take or renew it when allowed. True when this process leads
    // afterwards. Public for tests.
    boost::asio::awaitable<bool> try_acquire_or_renew();

private:
    boost::asio::awaitable<bool> pause(std::chrono::steady_clock::duration d);
    void log_event(const char* message) const;

    Api<Lease> api_;
    LeaderOptions options_;
    bool leading_ = false;
    bool stopped_ = false;
    // What this process saw of the lease last, and when (its own clock).
    std::optional<LeaseSpec> observed_;
    std::chrono::steady_clock::time_point observed_at_{};
    std::chrono::steady_clock::time_point last_renew_{};
    std::shared_ptr<void> timer_;
};

// "2026-01-02T03:04:05.123456Z", the form of a Lease's MicroTime fields.
std::string micro_time_now();

}  // namespace kube::runtime
