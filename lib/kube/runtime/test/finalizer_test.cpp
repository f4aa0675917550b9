/*
 * Runs kube::runtime::finalizer for one object at a time and checks which patches it sends, which
 * steps it calls and what it returns. object() builds the input, and a Pass supplies the patch and
 * step callbacks, records their calls and makes them fail on request. Calling the Pass runs the
 * coroutine to its end on a private io_context, so the tests read its records straight afterwards.
 * The records add up over calls, so each case uses a new Pass.
 */
#include "kube/runtime/finalizer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace asio = boost::asio;
using kube::runtime::Action;
using kube::runtime::FinalizerErrorKind;
using kube::runtime::FinalizerEvent;
using nlohmann::json;
using namespace std::chrono_literals;

struct Obj {
    kube::ObjectMeta metadata;
};
struct StepErr {
    std::string text;
};
struct ClientErr {
    int code;
};

const std::string fin = "irc.hosting.dev/tenant-database";

// No finalizers at all (nullopt) is a different input from a list without ours: the patch that
// adds the finalizer is built from what is there. A deletion timestamp is what marks an object as
// being deleted.
std::shared_ptr<const Obj> object(std::optional<std::vector<std::string>> finalizers, bool deleting,
                                  std::optional<std::string> name = "demo") {
    Obj o;
    o.metadata.name = std::move(name);
    o.metadata.finalizers = std::move(finalizers);
    if (deleting) o.metadata.deletion_timestamp = "2026-12-20T00:00:00Z";
    return std::make_shared<const Obj>(o);
}

struct Pass {
    std::vector<std::pair<std::string, json>> patches;
    std::vector<FinalizerEvent<Obj>::Kind> steps;
    bool patch_fails = false;
    bool step_fails = false;

    // Blocks until the coroutine is done. The callbacks are locals captured by the running
    // coroutines, so they have to live until io.run() returns, which they do in this scope.
    std::expected<Action, kube::runtime::FinalizerError<StepErr, ClientErr>> operator()(std::shared_ptr<const Obj> o) {
        asio::io_context io;
        auto patch = [this](std::string name, json p) -> asio::awaitable<std::expected<void, ClientErr>> {
            // Recorded before the failure is decided, so a refused patch still counts as one
            // attempt.
            patches.emplace_back(name, p);
            if (patch_fails) co_return std::unexpected(ClientErr{422});
            co_return std::expected<void, ClientErr>{};
        };
        auto step = [this](FinalizerEvent<Obj> ev) -> asio::awaitable<std::expected<Action, StepErr>> {
            steps.push_back(ev.kind);
            if (step_fails) co_return std::unexpected(StepErr{"db down"});
            // The two kinds return different actions, so a result of requeue(300s) can only be the
            // apply step's own action passed through.
            co_return ev.kind == FinalizerEvent<Obj>::Kind::apply ? Action::requeue(300s) : Action::await_change();
        };
        auto f = asio::co_spawn(io, kube::runtime::finalizer<StepErr, ClientErr>(patch, fin, o, step), asio::use_future);
        io.run();
        // The coroutine has finished by now, so get() does not wait; it would rethrow an exception
        // that ended the coroutine.
        return f.get();
    }
};

TEST(Finalizer, TheFourCases) {
    using K = FinalizerEvent<Obj>::Kind;
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> finalizers;
        bool deleting;
        std::vector<K> steps;
        std::size_t patches;
        Action action;
    };
    // Each row gives the finalizers, the deletion mark, then the expected steps, patch count and
    // action. Adding the finalizer and applying are separate passes: the first two rows send one
    // patch and call no step, and apply runs only once the finalizer is on the object.
    const Case cases[] = {
        {"new object: only the finalizer is added", std::nullopt, false, {}, 1, Action::await_change()},
        {"new object with other finalizers", std::vector<std::string>{"other"}, false, {}, 1, Action::await_change()},
        {"live object: apply", std::vector<std::string>{fin}, false, {K::apply}, 0, Action::requeue(300s)},
        {"deleting: cleanup then removal", std::vector<std::string>{"other", fin}, true, {K::cleanup}, 1,
         Action::await_change()},
        {"deleting without our finalizer: nothing", std::vector<std::string>{"other"}, true, {}, 0,
         Action::await_change()},
    };
    for (const auto& c : cases) {
        Pass run;
        auto r = run(object(c.finalizers, c.deleting));
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(*r, c.action) << c.name;
        EXPECT_EQ(run.steps, c.steps) << c.name;
        EXPECT_EQ(run.patches.size(), c.patches) << c.name;
    }
}

TEST(Finalizer, PatchesTestWhatTheyChange) {
    Pass add;
    ASSERT_TRUE(add(object(std::nullopt, false)));
    EXPECT_EQ(add.patches.at(0).first, "demo");
    // The object has no finalizer list, so the expected patch is the one built from nullopt and
    // not from an empty list.
    EXPECT_EQ(add.patches.at(0).second, kube::finalizer_add_patch(std::nullopt, fin));

    Pass remove;
    ASSERT_TRUE(remove(object(std::vector<std::string>{"a", "b", fin}, true)));
    // Positions count from zero, so the finalizer after "a" and "b" is at index 2.
    EXPECT_EQ(remove.patches.at(0).second, kube::finalizer_remove_patch(2, fin));
}

TEST(Finalizer, Errors) {
    struct Case {
        const char* name;
        std::shared_ptr<const Obj> obj;
        bool patch_fails;
        bool step_fails;
        FinalizerErrorKind kind;
        std::size_t patches;
    };
    // The patch count shows how far a pass got. A failed cleanup sends none, so the finalizer
    // stays on the object and cleanup can be tried again, while a failed removal has made its one
    // attempt. Without a name there is nothing to address a patch to, so none is sent.
    const Case cases[] = {
        {"adding fails", object(std::nullopt, false), true, false, FinalizerErrorKind::add_failed, 1},
        {"apply fails", object(std::vector<std::string>{fin}, false), false, true, FinalizerErrorKind::apply_failed, 0},
        {"cleanup fails: the finalizer stays", object(std::vector<std::string>{fin}, true), false, true,
         FinalizerErrorKind::cleanup_failed, 0},
        {"removing fails", object(std::vector<std::string>{fin}, true), true, false, FinalizerErrorKind::remove_failed,
         1},
        {"no name", object(std::nullopt, false, std::nullopt), false, false, FinalizerErrorKind::unnamed_object, 0},
    };
    for (const auto& c : cases) {
        Pass run;
        run.patch_fails = c.patch_fails;
        run.step_fails = c.step_fails;
        auto r = run(c.obj);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(run.patches.size(), c.patches) << c.name;
    }
    Pass run;
    run.step_fails = true;
    auto r = run(object(std::vector<std::string>{fin}, false));
    // text() takes one formatter for each error type. Here the step failed, so the first one
    // supplies "db down" and the error kind supplies the words before it.
    EXPECT_EQ(r.error().text([](const StepErr& e) { return e.text; }, [](const ClientErr& e) { return std::to_string(e.code); }),
              "apply failed: db down");
}

}  // namespace
