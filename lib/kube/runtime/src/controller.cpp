#include "kube/runtime/controller.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kube/core/json_doc.hpp"
#include "kube/runtime/backoff.hpp"
#include "kube/runtime/scheduler.hpp"
#include "kube/runtime/slot_index.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace kube::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The key of an object from its JSON (a deleted one, or one that could not be decoded).
std::string object_key(const JsonValue& object) {
    const JsonValue meta = member_of(object, "metadata");
    return ControllerCore::key_of(string_of(member_of(meta, "namespace")), string_of(member_of(meta, "name")));
}

struct Metrics {
    metrics::Counter passes_ok;
    metrics::Counter passes_error;
    metrics::Histogram duration;
    metrics::Gauge queue_depth;
    metrics::Gauge running;
    metrics::Counter watch_restarts;

    static Metrics make(metrics::Registry* registry, const std::string& name) {
        Metrics m;
        if (registry == nullptr) return m;
        if (auto f = registry->counter_family("controller_reconcile_total", "Reconcile passes by result.",
                                              {"controller", "result"})) {
            m.passes_ok = f->with({name, "success"}).value_or(metrics::Counter{});
            m.passes_error = f->with({name, "error"}).value_or(metrics::Counter{});
        }
        if (auto f = registry->histogram_family("controller_reconcile_duration_seconds",
                                                "Duration of reconcile passes.", {"controller"}))
            m.duration = f->with({name}).value_or(metrics::Histogram{});
        if (auto f = registry->gauge_family("controller_queue_depth", "Objects waiting for a pass.", {"controller"}))
            m.queue_depth = f->with({name}).value_or(metrics::Gauge{});
        if (auto f = registry->gauge_family("controller_running_passes", "Passes running now.", {"controller"}))
            m.running = f->with({name}).value_or(metrics::Gauge{});
        if (auto f = registry->counter_family("controller_watch_restarts_total",
                                              "Relists and watches started again after a failure.", {"controller"}))
            m.watch_restarts = f->with({name}).value_or(metrics::Counter{});
        return m;
    }
};

}  // namespace

struct ControllerCore::State : std::enable_shared_from_this<State> {
    using Slot = Scheduler::Slot;
    // An object the controller holds, in the slot the scheduler knows it by. A slot is kept
    // while its object is held or its pass runs: an object deleted and made again under the
    // same key while a pass runs gets the same slot, so its next pass waits for that one.
    struct Entry {
        std::string key;
        Object object;  // null when the object is gone (its last pass may still run)
        std::uint64_t listed = 0;  // the relist that last saw it
    };

    State(asio::any_io_executor executor, std::shared_ptr<Source> src, Decode dec, StartsPass starts, Run r,
          ControllerOptions opts)
        : serial(opts.one_thread ? executor : asio::any_io_executor(asio::make_strand(executor))),
          source(std::move(src)),
          decode(std::move(dec)),
          starts_pass(starts),
          run(std::move(r)),
          options(std::move(opts)),
          scheduler(options.concurrency),
          backoff(options.backoff_base, options.backoff_cap),
          wake(serial),
          drained(serial),
          m(Metrics::make(options.metrics, options.name)) {}

    // Everything below is touched only from this executor: a strand, or the executor itself
    // when its handlers never run at once.
    asio::any_io_executor serial;
    std::shared_ptr<Source> source;
    Decode decode;
    StartsPass starts_pass;
    Run run;
    ControllerOptions options;
    Scheduler scheduler;
    BackoffMap backoff;
    SlotIndex slots;            // by key, into entries
    std::vector<Entry> entries; // by slot
    std::vector<Slot> free_slots;
    std::size_t held = 0;       // entries with an object
    std::uint64_t relist = 0;   // the number of the list in progress
    bool track_seen = false;    // whether this list marks the entries it sees
    asio::steady_timer wake;
    asio::steady_timer drained;
    std::unique_ptr<Watcher> watcher;
    bool stopping = false;
    bool watcher_done = false;
    std::exception_ptr watcher_failure;  // what ended the watcher, when something did
    bool ready = false;
    std::size_t running = 0;  // workers, each running one pass
    Metrics m;

    void notify() { wake.cancel(); }

    std::optional<Slot> find_slot(std::string_view key, std::uint32_t h) const {
        return slots.find(key, h, [this](Slot s) -> const std::string& { return entries[s].key; });
    }

    Slot slot_for(std::string&& key) {
        const std::uint32_t h = SlotIndex::hash(key);
        if (auto known = find_slot(key, h)) return *known;
        Slot slot;
        if (!free_slots.empty()) {
            slot = free_slots.back();
            free_slots.pop_back();
        } else {
            slot = static_cast<Slot>(entries.size());
            entries.emplace_back();
        }
        entries[slot].key = std::move(key);
        slots.insert(h, slot);
        return slot;
    }

    // Gives the slot back once nothing refers to it: no object, no pass running.
    void release_if_unused(Slot slot) {
        Entry& e = entries[slot];
        if (e.object || scheduler.is_running(slot)) return;
        slots.erase(SlotIndex::hash(e.key), slot);
        e = Entry{};
        free_slots.push_back(slot);
    }

    void forget(const std::string& key) {
        const auto found = find_slot(key, SlotIndex::hash(key));
        if (!found) return;
        const Slot slot = *found;
        Entry& e = entries[slot];
        if (e.object) --held;
        e.object.reset();
        scheduler.forget(slot);
        backoff.forget(key);
        release_if_unused(slot);
    }

    // Room for a list of `page` objects and `remaining` more, as the server counted them: the
    // tables are made at their size once instead of doubling on the way, each time into fresh
    // memory. The count is the server's estimate, so it is believed only up to a bound.
    void make_room(std::size_t page, std::int64_t remaining) {
        if (remaining <= 0) return;
        const std::size_t bound = 64 * std::max<std::size_t>(page, 16);
        const std::size_t n = held + page + std::min(static_cast<std::size_t>(remaining), bound);
        entries.reserve(n);
        slots.reserve(n);
        scheduler.reserve(n);
    }

    // `now`: when the change came (the objects of one page came together).
    void upsert(const JsonValue& j, Clock::time_point now) {
        // managedFields is most of an object's size and no reconcile reads it.
        auto decoded = decode(j.with(ReadOptions{.drop_managed_fields = true}));
        if (!decoded) {
            const std::string key = object_key(j);
            logging::warn("cannot decode object", {{"controller", options.name}, {"object", key},
                                                   {"error", decoded.error()}});
            forget(key);
            return;
        }
        const Slot slot = slot_for(std::move(decoded->key));
        Entry& e = entries[slot];
        const bool relevant = !e.object || starts_pass(e.object.get(), decoded->object.get());
        if (!e.object) ++held;
        e.object = std::move(decoded->object);
        e.listed = relist;
        if (relevant) {
            scheduler.changed(slot, now);
            notify();
        }
    }

    void on_event(WatcherEvent ev) {
        const auto now = Clock::now();
        switch (ev.kind) {
            case WatcherEvent::Kind::page:
                if (ev.first_page) {
                    ++relist;
                    // Nothing can be gone from an empty cache (the first list).
                    track_seen = held > 0;
                    if (ev.remaining) make_room(ev.objects.size(), *ev.remaining);
                }
                for (const auto& j : ev.objects) upsert(j, now);
                break;
            case WatcherEvent::Kind::listed: {
                if (track_seen) {
                    std::vector<std::string> gone;
                    for (const Entry& e : entries)
                        if (e.object && e.listed != relist) gone.push_back(e.key);
                    for (const auto& key : gone) forget(key);
                }
                track_seen = false;
                if (!ready) {
                    ready = true;
                    logging::info("controller ready", {{"controller", options.name}, {"objects", held}});
                    if (options.on_ready) options.on_ready();
                }
                break;
            }
            case WatcherEvent::Kind::applied:
                for (const auto& j : ev.objects) upsert(j, now);
                break;
            case WatcherEvent::Kind::deleted:
                for (const auto& j : ev.objects) forget(object_key(j));
                break;
        }
    }

    // The bookkeeping after a pass of `slot` that started at `started`; the time it ended. Plain
    // function: see the note on initializer lists in coroutines in leader.cpp.
    Clock::time_point finished(Slot slot, const Outcome& out, Clock::time_point started) {
        const auto now = Clock::now();
        m.duration.observe(std::chrono::duration<double>(now - started).count());
        scheduler.finished(slot);
        (out.ok ? m.passes_ok : m.passes_error).inc();
        const Entry& e = entries[slot];
        if (!out.ok)
            logging::debug("reconcile failed", {{"controller", options.name}, {"object", e.key}, {"error", out.error}});
        if (e.object) {
            if (out.ok) backoff.succeeded(e.key);
            std::optional<std::chrono::milliseconds> delay = out.action.requeue_after();
            if (out.action.is_backoff()) delay = backoff.failed(e.key);
            if (delay) {
                scheduler.requeue(slot, now + *delay);
                // The pump sleeps until the earliest due time it knew of.
                if (now + *delay < wake.expiry()) notify();
            }
        } else {
            release_if_unused(slot);
        }
        return now;
    }

    // Runs the pass of `slot`, then the pass of every other slot that is due by then, until
    // none is: a burst of changes goes through one worker per pass slot, not through the pump
    // (and its timer) once per object.
    asio::awaitable<void> work(Slot slot, Object object) {
        auto self = shared_from_this();
        // The next pass starts when this one ends: one clock reading serves both.
        auto started = Clock::now();
        for (;;) {
            Outcome out;
            try {
                // Named first: g++ 12 mishandles a temporary argument inside co_await.
                auto pass = run(std::move(object));
                out = co_await std::move(pass);
            } catch (const std::exception& e) {
                out = Outcome{false, Action::backoff(), std::string("reconcile threw: ") + e.what()};
            }
            started = finished(slot, out, started);
            if (stopping) break;
            auto next = next_ready(started);
            if (!next) break;
            slot = next->first;
            object = std::move(next->second);
        }
        --running;
        m.running.set(static_cast<double>(running));
        if (stopping && running == 0) drained.cancel();
        // A freed slot may let the pump start a key it had to leave waiting.
        notify();
    }

    // The next slot to run now and its object; slots whose object is gone are passed over.
    std::optional<std::pair<Slot, Object>> next_ready(Clock::time_point now) {
        while (auto slot = scheduler.pop(now)) {
            const Object& object = entries[*slot].object;
            if (!object) {
                scheduler.finished(*slot);
                release_if_unused(*slot);
                continue;
            }
            return std::pair<Slot, Object>(*slot, object);
        }
        return std::nullopt;
    }

    asio::awaitable<void> pump() {
        while (!stopping) {
            while (auto next = next_ready(Clock::now())) {
                ++running;
                m.running.set(static_cast<double>(running));
                asio::co_spawn(serial, work(next->first, std::move(next->second)), asio::detached);
            }
            m.queue_depth.set(static_cast<double>(scheduler.pending()));
            const auto due = scheduler.next_due();
            wake.expires_at(due ? *due : Clock::time_point::max());
            co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    asio::awaitable<void> main() {
        auto self = shared_from_this();
        logging::info("controller started", {{"controller", options.name}, {"concurrency", options.concurrency}});
        auto watcher_options = options.watcher;
        auto user_restart = watcher_options.on_restart;
        watcher_options.on_restart = [this, user_restart](const SourceError& e) {
            m.watch_restarts.inc();
            if (user_restart) user_restart(e);
        };
        watcher = std::make_unique<Watcher>(*source, [this](WatcherEvent ev) { on_event(std::move(ev)); },
                                            std::move(watcher_options));
        asio::co_spawn(
            serial,
            [self]() -> asio::awaitable<void> {
                co_await self->watcher->run();
                self->watcher_done = true;
                self->drained.cancel();
            },
            // The watcher reports failures as values and retries them: an exception that ends it
            // is a fault, and a controller left without its watcher would wait for changes that
            // never come. It stops the controller, and run() passes it on.
            [self](std::exception_ptr e) {
                if (!e) return;
                self->watcher_failure = e;
                self->watcher_done = true;
                self->stopping = true;
                self->notify();
                self->drained.cancel();
            });
        co_await pump();

        const auto deadline = Clock::now() + options.shutdown_grace;
        while ((running > 0 || !watcher_done) && Clock::now() < deadline) {
            drained.expires_at(deadline);
            co_await drained.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (running > 0)
            logging::warn("controller stopped with passes still running",
                          {{"controller", options.name}, {"running", running}});
        else
            logging::info("controller stopped", {{"controller", options.name}});
        if (watcher_failure) std::rethrow_exception(watcher_failure);
    }
};

std::string ControllerCore::key_of(std::optional<std::string_view> ns, std::optional<std::string_view> name) {
    const std::string_view n = ns.value_or(std::string_view());
    const std::string_view m = name.value_or(std::string_view());
    // Made at its length and filled in place: three appends, each checking its room, cost more
    // than the copies (a key is made for every object of a list).
    std::string key(n.size() + 1 + m.size(), '/');
    std::char_traits<char>::copy(key.data(), n.data(), n.size());
    std::char_traits<char>::copy(key.data() + n.size() + 1, m.data(), m.size());
    return key;
}

ControllerCore::ControllerCore(asio::any_io_executor executor, std::shared_ptr<Source> source, Decode decode,
                               StartsPass starts_pass, Run run, ControllerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(source), std::move(decode), starts_pass,
                                     std::move(run), std::move(options))) {}

ControllerCore::~ControllerCore() = default;

asio::awaitable<void> ControllerCore::run() {
    auto state = state_;
    co_await asio::co_spawn(state->serial, state->main(), asio::use_awaitable);
}

void ControllerCore::stop() {
    asio::dispatch(state_->serial, [state = state_] {
        state->stopping = true;
        if (state->watcher) state->watcher->stop();
        state->notify();
    });
}

}  // namespace kube::runtime
