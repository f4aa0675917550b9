#pragma once
// The controller: watches one kind and runs `reconcile(object, ctx)` for every object that
// changed or whose requeue time came.
//
//   kube::runtime::Controller<SojuBouncer, Context, Error> controller(
//       executor, source, reconcile, error_policy, ctx, {.concurrency = 4, .name = "sojubouncer"});
//   co_await controller.run();   // until controller.stop()
//
// Guarantees:
// - never two passes at once for one object; changes that arrive while its pass runs are
//   coalesced into one more pass, which gets the newest object;
// - a change that touches only status, resourceVersion or managedFields starts no pass (see
//   change_filter.hpp), so a pass's own status write does not start the next one;
// - at most `concurrency` passes run at once;
// - after a pass: Action::requeue(d) runs the next one after d (or sooner on a change),
//   Action::await_change() only on a change; after an error the error policy's action decides,
//   and Action::backoff() there means the object's exponential backoff (1 s doubling to 5 min,
//   reset by a successful pass);
// - a deleted object drops its pending requeue; a relist drops objects that are gone;
// - objects are handed to reconcile as shared, immutable handles; the controller keeps the
//   newest version of each object and nothing else.
//
// Threading: everything runs on one strand made from `executor`; reconcile runs on it too (it
// may await I/O freely, other passes run meanwhile).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kube/core/decode.hpp"
#include "kube/core/meta.hpp"
#include "kube/runtime/action.hpp"
#include "kube/runtime/change_filter.hpp"
#include "kube/runtime/watcher.hpp"

namespace metrics {
class Registry;
}

namespace kube::runtime {

struct ControllerOptions {
    std::size_t concurrency = 4;
    // Shown in logs and as the "controller" label of the metrics.
    std::string name = "controller";
    // Time that running passes get to finish after stop().
    std::chrono::milliseconds shutdown_grace = std::chrono::seconds(30);
    // When set, the controller registers its metrics here: passes by result, pass duration,
    // queue depth, watch restarts.
    metrics::Registry* metrics = nullptr;
    // The exponential backoff behind Action::backoff().
    std::chrono::milliseconds backoff_base = std::chrono::seconds(1);
    std::chrono::milliseconds backoff_cap = std::chrono::minutes(5);
    // Called once, after the first complete list (readiness).
    std::function<void()> on_ready;
    WatcherOptions watcher{};
    // The executor's handlers never run at once (its io_context runs on one thread, as the
    // Operator's does), so the controller's state needs no strand of its own: every completion
    // inside a pass would go through it.
    bool one_thread = false;
};

// The type-erased core; use Controller<K, Ctx, E>.
class ControllerCore {
public:
    struct Outcome {
        bool ok = true;
        Action action = Action::await_change();
        std::string error;  // the error's text when !ok
    };
    using Object = std::shared_ptr<const void>;
    struct Decoded {
        Object object;
        std::string key;  // "namespace/name", from the record's metadata
    };
    using Decode = std::function<std::expected<Decoded, std::string>(const JsonValue&)>;
    // Whether the second of two versions of one object should start a pass (change_filter.hpp).
    using StartsPass = bool (*)(const void* prev, const void* next);
    // "namespace/name": the one form of an object's key, from its record or from its JSON.
    static std::string key_of(std::optional<std::string_view> ns, std::optional<std::string_view> name);
    using Run = std::function<boost::asio::awaitable<Outcome>(Object)>;

    ControllerCore(boost::asio::any_io_executor executor, std::shared_ptr<Source> source, Decode decode,
                   StartsPass starts_pass, Run run, ControllerOptions options);
    ~ControllerCore();
    ControllerCore(const ControllerCore&) = delete;
    ControllerCore& operator=(const ControllerCore&) = delete;

    boost::asio::awaitable<void> run();
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

template <typename K, typename Ctx, typename E>
class Controller {
public:
    using Reconcile =
        std::function<boost::asio::awaitable<std::expected<Action, E>>(std::shared_ptr<const K>, std::shared_ptr<const Ctx>)>;
    using ErrorPolicy = std::function<Action(std::shared_ptr<const K>, const E&, std::shared_ptr<const Ctx>)>;

    // `text` turns an error into the text that the controller logs.
    Controller(boost::asio::any_io_executor executor, std::shared_ptr<Source> source, Reconcile reconcile,
               ErrorPolicy error_policy, std::shared_ptr<const Ctx> ctx, std::function<std::string(const E&)> text,
               ControllerOptions options = {})
        : core_(std::move(executor), std::move(source), decode_object,
                [](const void* prev, const void* next) {
                    return runtime::starts_pass(*static_cast<const K*>(prev), *static_cast<const K*>(next));
                },
                [reconcile = std::move(reconcile), error_policy = std::move(error_policy), ctx = std::move(ctx),
                 text = std::move(text)](ControllerCore::Object o) -> boost::asio::awaitable<ControllerCore::Outcome> {
                    auto object = std::static_pointer_cast<const K>(o);
                    auto result = co_await reconcile(object, ctx);
                    if (result) co_return ControllerCore::Outcome{true, *result, {}};
                    co_return ControllerCore::Outcome{false, error_policy(object, result.error(), ctx),
                                                      text(result.error())};
                },
                std::move(options)) {}

    boost::asio::awaitable<void> run() { return core_.run(); }
    void stop() { core_.stop(); }

private:
    // Read where the object lives: a record is hundreds of bytes (ObjectMeta alone is half a
    // kilobyte), and one built first would be moved and destroyed once per object.
    // The key comes from the record too: its name and namespace are read there anyway.
    static std::expected<ControllerCore::Decoded, std::string> decode_object(const JsonValue& j) {
        auto object = std::make_shared<K>();
        if (auto done = kube::decode_into(j, *object); !done) return std::unexpected(std::move(done.error()));
        const ObjectMeta& meta = object->metadata;
        auto view = [](const std::optional<std::string>& s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        std::string key = ControllerCore::key_of(view(meta.namespace_), view(meta.name));
        return ControllerCore::Decoded{std::shared_ptr<const K>(std::move(object)), std::move(key)};
    }

    ControllerCore core_;
};

}  // namespace kube::runtime
