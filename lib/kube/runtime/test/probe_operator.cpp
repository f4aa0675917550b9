// A do-nothing operator for tests and the benchmark: watches one kind given on the command line
// and counts its passes. Every pass logs "reconciled" with the object's name.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include <CLI/CLI.hpp>

#include "kube/core/json_dom.hpp"
#include "kube/core/meta.hpp"
#include "kube/runtime/operator.hpp"
#include "log/cli.hpp"
#include "log/log.hpp"

namespace probe {

kube::Resource g_resource;

struct Thing {
    kube::ObjectMeta metadata;
    static const kube::Resource& resource() { return g_resource; }
    bool operator==(const Thing&) const = default;
};
KUBE_DESCRIBE(Thing) { io("metadata", r.metadata); }
KUBE_JSON_DECLARE(Thing);
KUBE_JSON_DEFINE(Thing)

}  // namespace probe

namespace {

using probe::g_resource;
using probe::Thing;

// The names that had a pass, as 64-bit hashes in an open-addressed table made (and written
// once, so its pages are in place) before the operator starts: counting them costs a hash and
// a probe or two, and no allocation, beside the passes it counts.
class SeenNames {
public:
    explicit SeenNames(std::size_t expect) : slots_(std::bit_ceil(std::max<std::size_t>(2 * expect, 16)), 0) {}

    // True when `name` is new.
    bool insert(std::string_view name) {
        std::uint64_t h = std::hash<std::string_view>{}(name);
        if (h == 0) h = 1;  // 0 marks a free slot
        for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == h) return false;
            if (slots_[i] == 0) {
                slots_[i] = h;
                ++count_;
                return true;
            }
        }
    }
    std::size_t size() const { return count_; }

private:
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
};

struct Ctx {
    int requeue_ms = 0;
    // With a count, passes are counted silently and one line says when every object had one.
    std::size_t expect = 0;
    std::shared_ptr<SeenNames> seen;
    // When the operator was started; "reconciled all" gives the microseconds since (log times
    // have milliseconds only).
    std::chrono::steady_clock::time_point started{};
    // The process's CPU time and page faults at that point, so that the last line can give what
    // the passes cost without the start-up (loading libraries, reading flags and kubeconfig).
    rusage usage_at_start{};
};

std::int64_t micros(const timeval& t) { return std::int64_t(t.tv_sec) * 1'000'000 + t.tv_usec; }
struct Err {};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kube-runtime-probe: an operator with an empty reconcile"};
    logging::Options log_options;
    logging::add_options(app, log_options);
    kube::runtime::OperatorOptions options;
    options.metrics_addr = "127.0.0.1:0";
    kube::runtime::add_operator_options(app, options);
    std::string name = "kube-runtime-probe";
    Ctx ctx;
    g_resource = {"irc.hosting.dev", "v1alpha1", "SojuBouncer", "sojubouncers", true};
    app.add_option("--name", name, "program name (Lease, metrics label)");
    app.add_option("--group", g_resource.group);
    app.add_option("--version", g_resource.version);
    app.add_option("--kind", g_resource.kind);
    app.add_option("--plural", g_resource.plural);
    app.add_option("--requeue-ms", ctx.requeue_ms, "requeue every pass after this long (0: await change)");
    app.add_option("--expect", ctx.expect, "log only once, when this many objects had a pass (0: log every pass)");
    CLI11_PARSE(app, argc, argv);
    logging::apply(log_options);

    boost::asio::io_context io;
    auto op = kube::runtime::Operator::create(io, options, name);
    if (!op) {
        std::cerr << "kube-runtime-probe: " << op.error() << "\n";
        return 2;
    }
    ctx.seen = std::make_shared<SeenNames>(ctx.expect);
    ctx.started = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &ctx.usage_at_start);
    auto shared_ctx = std::make_shared<const Ctx>(ctx);
    return op->run<Thing, Ctx, Err>(
        [](std::shared_ptr<const Thing> t, std::shared_ptr<const Ctx> c)
            -> boost::asio::awaitable<std::expected<kube::runtime::Action, Err>> {
            if (c->expect == 0) {
                logging::info("reconciled", {{"name", t->metadata.name.value_or("")}});
            } else if (c->seen->insert(t->metadata.name ? std::string_view(*t->metadata.name) : std::string_view()) &&
                       c->seen->size() == c->expect) {
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                                      c->started);
                rusage now{};
                getrusage(RUSAGE_SELF, &now);
                const rusage& then = c->usage_at_start;
                logging::info("reconciled all", {{"objects", c->expect},
                                                 {"us", static_cast<std::int64_t>(us.count())},
                                                 {"user_us", micros(now.ru_utime) - micros(then.ru_utime)},
                                                 {"system_us", micros(now.ru_stime) - micros(then.ru_stime)},
                                                 {"faults", static_cast<std::int64_t>(now.ru_minflt - then.ru_minflt)}});
            }
            if (c->requeue_ms > 0) co_return kube::runtime::Action::requeue(std::chrono::milliseconds(c->requeue_ms));
            co_return kube::runtime::Action::await_change();
        },
        [](std::shared_ptr<const Thing>, const Err&, std::shared_ptr<const Ctx>) {
            return kube::runtime::Action::backoff();
        },
        shared_ctx, [](const Err&) { return std::string("error"); });
}
