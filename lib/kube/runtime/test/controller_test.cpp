/*
 * Drives a kube::runtime::Controller against a scripted fake::Source and checks when passes start,
 * which object they see and how the controller recovers from errors. Harness owns the io_context,
 * the source, the controller and a Recorder; the reconciler it hands over logs a pass first and
 * then awaits rec.step, which a test may replace. A test fills source->lists and sets rec.step
 * before Harness::run, whose script then pushes events and waits with until(). When the script
 * ends, the controller is stopped and the io_context must run out of work. Its coroutines run on
 * the one thread inside io.run_for, so the shared counters and flags have no locks.
 */
#include "kube/runtime/controller.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fake_source.hpp"
#include "kube/core/meta.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kube::WatchEventType;
using kube::runtime::Action;
using nlohmann::json;

// The record the controller decodes objects into.
struct Thing {
    kube::ObjectMeta metadata;
    json spec;
    bool operator==(const Thing&) const = default;
};
void from_json(const json& j, Thing& t) {
    // nlohmann finds this function by argument-dependent lookup. Metadata is required, since at()
    // throws when the key is missing, while an absent spec becomes an empty object. The status is
    // not kept, so no pass can see it.
    t.metadata = j.at("metadata").get<kube::ObjectMeta>();
    t.spec = j.value("spec", json::object());
}

struct Ctx {};
struct Err {
    std::string text;
};

// Records every pass and lets each test decide what a pass does.
struct Recorder {
    // One entry per pass, written before the step runs. A pass that is still waiting therefore
    // counts already, and `at` is its start, not its end.
    struct Pass {
        std::string name;
        std::string rv;
        json spec;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Pass> passes;
    // Passes now running, by object name. The reconciler raises it before the step and lowers it
    // after, so a step has to report failure by returning Err: an exception would skip the
    // decrement.
    std::map<std::string, int> in_flight;
    int max_in_flight_per_object = 0;
    int in_flight_total = 0;
    int max_in_flight_total = 0;
    // The coroutine that a lambda stored here starts keeps using the lambda's captures after it
    // suspends. Set it before run() and leave it alone while passes are running.
    std::function<asio::awaitable<std::expected<Action, Err>>(const Thing&)> step;

    std::size_t count(const std::string& name) const {
        return std::count_if(passes.begin(), passes.end(), [&](const Pass& p) { return p.name == name; });
    }
};

// Set by the fixture: every case runs with the controller's own strand and on the executor alone,
// as the Operator runs it.
bool one_thread = false;

struct Harness {
    // Declared first because the source's initializer takes its executor, and because members are
    // destroyed in reverse order: the controller and the source go before the io_context they use.
    asio::io_context io;
    std::shared_ptr<fake::Source> source = std::make_shared<fake::Source>(io.get_executor());
    Recorder rec;
    int policy_calls = 0;
    bool ready = false;
    std::unique_ptr<kube::runtime::Controller<Thing, Ctx, Err>> controller;

    // The caller's options are taken by value and then partly overwritten: readiness, executor
    // mode, backoff and watcher retry are fixed here, while others, such as concurrency, pass
    // through as the test set them.
    explicit Harness(kube::runtime::ControllerOptions options = {}) {
        options.on_ready = [this] { ready = true; };
        options.one_thread = one_thread;
        // Short delays keep the tests quick. Doubling from 20ms reaches the 80ms cap at the third
        // failure in a row: 20, 40, 80, 80.
        options.backoff_base = 20ms;
        options.backoff_cap = 80ms;
        options.watcher.retry_base = 5ms;
        // The default step succeeds and asks for no further pass, so in tests that keep it a
        // second pass can only come from a change to the object.
        rec.step = [](const Thing&) -> asio::awaitable<std::expected<Action, Err>> {
            co_return Action::await_change();
        };
        // The callbacks capture `this`, which stays valid because the io_context member makes a
        // Harness impossible to copy or move.
        controller = std::make_unique<kube::runtime::Controller<Thing, Ctx, Err>>(
            io.get_executor(), source,
            [this](std::shared_ptr<const Thing> t, std::shared_ptr<const Ctx>)
                -> asio::awaitable<std::expected<Action, Err>> {
                // Objects are told apart by name alone here, which is enough because fake::object
                // puts them all in one namespace. The name must be present, as it is read without
                // a check.
                const auto name = *t->metadata.name;
                rec.passes.push_back({name, t->metadata.resource_version.value_or(""), t->spec,
                                      std::chrono::steady_clock::now()});
                rec.max_in_flight_per_object = std::max(rec.max_in_flight_per_object, ++rec.in_flight[name]);
                rec.max_in_flight_total = std::max(rec.max_in_flight_total, ++rec.in_flight_total);
                // The step gets a reference, and the shared_ptr parameter `t` in this coroutine's
                // frame keeps the object alive for as long as the step is suspended.
                auto r = co_await rec.step(*t);
                --rec.in_flight[name];
                --rec.in_flight_total;
                co_return r;
            },
            [this](std::shared_ptr<const Thing>, const Err&, std::shared_ptr<const Ctx>) {
                // Runs when a pass returned an Err. The policy only asks for a backoff; the length
                // of the delay is left to the controller and the options above.
                ++policy_calls;
                return Action::backoff();
            },
            std::make_shared<Ctx>(), [](const Err& e) { return e.text; }, options);
    }

    // Runs the controller and `script` side by side; the script stops the controller at its end.
    void run(std::function<asio::awaitable<void>()> script) {
        // With asio::detached an exception leaving controller->run() is dropped, so a test that
        // wants to see one has to spawn the controller itself.
        asio::co_spawn(io, controller->run(), asio::detached);
        asio::co_spawn(
            io,
            [this, script]() -> asio::awaitable<void> {
                // The closure holds its own copy of the script, and co_spawn keeps the closure
                // until the coroutine ends, so the script's captures survive each suspension.
                // Scripts check with EXPECT because the ASSERT macros use a plain return, which a
                // coroutine may not contain.
                co_await script();
                controller->stop();
            },
            asio::detached);
        // Returns early once no work is left, and only then is the context stopped. Work left
        // after 20s means the controller or a pass is still waiting.
        io.run_for(20s);
        // This ASSERT leaves run() only. The test body goes on to its own checks after a timeout.
        ASSERT_TRUE(io.stopped()) << "the controller did not stop";
    }

    asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        // The timer lives in the coroutine frame, so it lasts as long as the wait. as_tuple hands
        // a cancelled wait back as a value instead of throwing.
        asio::steady_timer t(io, d);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // Waits until `cond` holds, at most `limit`.
    asio::awaitable<bool> until(std::function<bool()> cond, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) co_return false;
            co_await sleep(2ms);
        }
        co_return true;
    }
};

// The bool parameter selects the executor mode. TEST_P needs the fixture by this name, which is
// why the class under test is written with its full namespace in Harness.
class Controller : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { one_thread = GetParam(); }
};
// Each case runs once per value, and the last argument names the runs, for example
// Executors/Controller.StatusOnlyChangesStartNoPass/OneThread for true.
INSTANTIATE_TEST_SUITE_P(Executors, Controller, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OneThread" : "Strand"; });

TEST_P(Controller, ReconcilesEveryListedObjectOnceAndReportsReady) {
    Harness h;
    h.source->lists.push_back(fake::Source::list_of(
        {fake::object("a", "1"), fake::object("b", "2"), fake::object("c", "3")}, "3"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 3; }));
        // until() stops at the third pass, so this pause gives a surplus fourth one time to appear
        // before the count is checked again.
        co_await h.sleep(30ms);
    });
    EXPECT_TRUE(h.ready);
    EXPECT_EQ(h.rec.passes.size(), 3u);
    // Comparing the whole vector also shows that the watch was opened exactly once, at the version
    // of the list.
    EXPECT_EQ(h.source->watch_versions, std::vector<std::string>{"3"});
}

TEST_P(Controller, BurstDuringAPassCoalescesIntoOneMorePassWithTheNewestObject) {
    Harness h;
    bool release = false;
    h.rec.step = [&](const Thing&) -> asio::awaitable<std::expected<Action, Err>> {
        // Holds the first pass open until the script sets release. The 5s limit of until() would
        // end the pass anyway, so a failing test does not hang here.
        co_await h.until([&] { return release; });
        co_return Action::await_change();
    };
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1", {{"v", 0}})}, "1"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 1; }));
        // Versions run from 2 to 21 while v runs from 1 to 20, so the newest object is version 21
        // with v = 20. The events are pushed without a suspension between them, while the first
        // pass is held open.
        for (int i = 1; i <= 20; ++i)
            h.source->push(WatchEventType::modified, fake::object("a", std::to_string(1 + i), {{"v", i}}));
        co_await h.sleep(30ms);
        EXPECT_EQ(h.rec.passes.size(), 1u) << "no second pass while the first runs";
        release = true;
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 2; }));
        co_await h.sleep(30ms);
    });
    ASSERT_EQ(h.rec.passes.size(), 2u);
    EXPECT_EQ(h.rec.passes[1].spec, (json{{"v", 20}}));
    EXPECT_EQ(h.rec.passes[1].rv, "21");
    EXPECT_EQ(h.rec.max_in_flight_per_object, 1);
}

TEST_P(Controller, StatusOnlyChangesStartNoPass) {
    Harness h;
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1")}, "1"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 1; }));
        // Versions 2 to 6 differ in status.t only; the spec stays the empty object of the list.
        // The later event at version 9 changes the spec and must start a pass, which shows that
        // the watch was still being read.
        for (int i = 0; i < 5; ++i)
            h.source->push(WatchEventType::modified,
                           fake::object("a", std::to_string(2 + i), json::object(), {{"t", i}}));
        co_await h.sleep(50ms);
        EXPECT_EQ(h.rec.passes.size(), 1u);
        h.source->push(WatchEventType::modified, fake::object("a", "9", {{"changed", true}}));
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 2; }));
    });
}

TEST_P(Controller, RequeueRunsTheNextPassAfterTheDelay) {
    Harness h;
    h.rec.step = [](const Thing&) -> asio::awaitable<std::expected<Action, Err>> {
        co_return Action::requeue(40ms);
    };
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1")}, "1"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() >= 3; }));
    });
    ASSERT_GE(h.rec.passes.size(), 3u);
    // Only lower bounds are checked, because a timer may fire late on a busy machine but not
    // early. Both times are pass starts.
    EXPECT_GE(h.rec.passes[1].at - h.rec.passes[0].at, 40ms);
    EXPECT_GE(h.rec.passes[2].at - h.rec.passes[1].at, 40ms);
}

TEST_P(Controller, RequeuesComeDueWhileAnotherPassHoldsASlot) {
    kube::runtime::ControllerOptions options;
    // Two slots: "slow" keeps one until release, so "quick" has to run each of its passes through
    // the other.
    options.concurrency = 2;
    Harness h(options);
    bool release = false;
    h.rec.step = [&](const Thing& t) -> asio::awaitable<std::expected<Action, Err>> {
        if (*t.metadata.name == "slow") {
            co_await h.until([&] { return release; });
            co_return Action::await_change();
        }
        co_return Action::requeue(20ms);
    };
    h.source->lists.push_back(fake::Source::list_of({fake::object("slow", "1"), fake::object("quick", "1")}, "1"));
    h.run([&]() -> asio::awaitable<void> {
        // Four passes mean three requeues of 20ms, so at least 60ms go by while the slow pass
        // stays open.
        EXPECT_TRUE(co_await h.until([&] { return h.rec.count("quick") >= 4; }))
            << "the quick object's requeues wait for the slow pass";
        release = true;
        co_await h.sleep(10ms);
    });
    EXPECT_EQ(h.rec.count("slow"), 1u);
}

TEST_P(Controller, ErrorsBackOffExponentiallyAndSuccessResets) {
    Harness h;
    int calls = 0;
    h.rec.step = [&](const Thing&) -> asio::awaitable<std::expected<Action, Err>> {
        // Calls 1 to 4 fail and call 5 succeeds, which makes five passes, four policy calls and
        // four gaps between passes.
        if (++calls <= 4) co_return std::unexpected(Err{"boom"});
        co_return Action::await_change();
    };
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1")}, "1"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 5; }));
        // Longer than the 80ms cap, so a retry still scheduled after the success would show up as
        // a sixth pass.
        co_await h.sleep(200ms);
    });
    ASSERT_EQ(h.rec.passes.size(), 5u) << "no pass after the success";
    EXPECT_EQ(h.policy_calls, 4);
    // gap(i) is the time from the start of pass i to the start of pass i + 1, so gap(3) needs the
    // fifth pass; the ASSERT on the count above guards that index.
    const auto gap = [&](int i) { return h.rec.passes[i + 1].at - h.rec.passes[i].at; };
    EXPECT_GE(gap(0), 20ms);
    EXPECT_GE(gap(1), 40ms);
    EXPECT_GE(gap(2), 80ms);
    EXPECT_GE(gap(3), 80ms) << "capped";
}

TEST_P(Controller, GoneWatchRelistsAndForgetsObjectsThatDisappeared) {
    Harness h;
    h.rec.step = [](const Thing&) -> asio::awaitable<std::expected<Action, Err>> {
        co_return Action::requeue(60ms);
    };
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1"), fake::object("b", "2")}, "2"));
    // Answers the relist: "a" comes back at the same version and "b" is missing. The further
    // passes of "a" therefore come from its requeue and not from a change.
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1")}, "7"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 2; }));
        h.source->push_gone();
        EXPECT_TRUE(co_await h.until([&] { return h.source->list_calls == 2; }));
        const auto b_passes = h.rec.count("b");
        // 200ms covers three periods of the 60ms requeue. "a" reaches three passes in that time,
        // and a requeue kept for "b" would have fired as well.
        co_await h.sleep(200ms);
        EXPECT_EQ(h.rec.count("b"), b_passes) << "b is gone: its requeue was dropped";
        EXPECT_GE(h.rec.count("a"), 3u) << "a keeps its requeue";
    });
    ASSERT_GE(h.source->watch_versions.size(), 2u);
    EXPECT_EQ(h.source->watch_versions[1], "7");
}

TEST_P(Controller, PagedListsAreReadWholeBeforeTheWatch) {
    Harness h;
    // The token "t1" marks this page as unfinished, so the next entry is its second page; the
    // third entry, asked for with an empty token, is the relist after push_gone().
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1"), fake::object("b", "2")}, "5", "t1"));
    h.source->lists.push_back(fake::Source::list_of({fake::object("c", "3")}, "6"));
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1")}, "9"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 3; }));
        h.source->push_gone();
        EXPECT_TRUE(co_await h.until([&] { return h.source->list_calls == 3; }));
        // list_calls rises as soon as list() is entered, before the page is taken in, so the pause
        // leaves time for the second watch and for any unwanted pass.
        co_await h.sleep(30ms);
    });
    EXPECT_TRUE(h.ready);
    EXPECT_EQ(h.source->list_tokens, (std::vector<std::string>{"", "t1", ""}));
    ASSERT_GE(h.source->watch_versions.size(), 2u);
    EXPECT_EQ(h.source->watch_versions[0], "5") << "a paged list is one snapshot: the first page's version";
    EXPECT_EQ(h.source->watch_versions[1], "9");
    // The relist returns "a" with the version and spec it had before.
    EXPECT_EQ(h.rec.count("a"), 1u) << "unchanged objects get no pass after a relist";
}

// The count a server gives of the objects after a page only makes room: a count that is far
// too high, too low or negative changes nothing of what is reconciled.
TEST_P(Controller, TheRemainingCountOfAListIsOnlyAnEstimate) {
    // The true number is 40, so none of these is right. Reserving room for 2^60 objects would
    // throw, which makes the first value a check that the count is not used as given.
    for (const std::int64_t remaining : {std::int64_t{1} << 60, std::int64_t{1}, std::int64_t{0}, std::int64_t{-5}}) {
        SCOPED_TRACE(remaining);
        Harness h;
        auto first = fake::Source::list_of({fake::object("a", "1"), fake::object("b", "2")}, "5", "t1");
        first.metadata.remaining_item_count = remaining;
        h.source->lists.push_back(first);
        std::vector<json> rest;
        for (int i = 0; i < 40; ++i) rest.push_back(fake::object("o" + std::to_string(i), "3"));
        h.source->lists.push_back(fake::Source::list_of(rest, "6"));
        h.run([&]() -> asio::awaitable<void> {
            // Two objects from the first page and 40 from the second make 42.
            EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 42; }));
            co_await h.sleep(10ms);
        });
        EXPECT_TRUE(h.ready);
        EXPECT_EQ(h.rec.passes.size(), 42u);
        // The last object of the second page, so the end of the list was not cut off.
        EXPECT_EQ(h.rec.count("o39"), 1u);
    }
}

// The next page is asked for while the current one is taken in; a page that fails ends the
// list, and the relist starts from the first page again.
TEST_P(Controller, AFailedPageListsAgainFromTheStart) {
    Harness h;
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1"), fake::object("b", "2")}, "5", "t1"));
    h.source->lists.push_back(std::unexpected(kube::runtime::SourceError{500, "page lost"}));
    h.source->lists.push_back(
        fake::Source::list_of({fake::object("a", "1"), fake::object("b", "2"), fake::object("c", "3")}, "8"));
    h.run([&]() -> asio::awaitable<void> {
        // Passes can start before the watch is opened, so both are waited for before
        // watch_versions is read.
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 3 && !h.source->watch_versions.empty(); }));
        co_await h.sleep(30ms);
    });
    EXPECT_TRUE(h.ready);
    // The third call has an empty token again: the list is not resumed at "t1".
    EXPECT_EQ(h.source->list_tokens, (std::vector<std::string>{"", "t1", ""}));
    ASSERT_FALSE(h.source->watch_versions.empty());
    EXPECT_EQ(h.source->watch_versions[0], "8");
    // "a" was in the first page of both attempts and still gets one pass in all.
    EXPECT_EQ(h.rec.count("a"), 1u);
    EXPECT_EQ(h.rec.count("c"), 1u);
}

TEST_P(Controller, BrokenStreamWatchesAgainFromTheLastVersionSeen) {
    Harness h;
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1")}, "1"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 1; }));
        h.source->push(WatchEventType::modified, fake::object("a", "5", {{"x", 1}}));
        h.source->push_break();
        // Waiting for the second watch matters: an event pushed earlier could land in the old feed
        // behind the break, where the new stream would not find it.
        EXPECT_TRUE(co_await h.until([&] { return h.source->watch_versions.size() == 2; }));
        h.source->push(WatchEventType::added, fake::object("b", "6"));
        EXPECT_TRUE(co_await h.until([&] { return h.rec.count("b") == 1; }));
    });
    EXPECT_EQ(h.source->list_calls, 1);
    // The second watch starts at 5, the version of the event delivered before the break, and not
    // at the list's version 1.
    EXPECT_EQ(h.source->watch_versions, (std::vector<std::string>{"1", "5"}));
}

TEST_P(Controller, DeletionDropsThePendingRequeue) {
    Harness h;
    h.rec.step = [](const Thing&) -> asio::awaitable<std::expected<Action, Err>> {
        co_return Action::requeue(30ms);
    };
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1")}, "1"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 1; }));
        h.source->push(WatchEventType::deleted, fake::object("a", "2"));
        // Five times the 30ms requeue, so a requeue that outlived the deletion would have run.
        co_await h.sleep(150ms);
    });
    EXPECT_EQ(h.rec.passes.size(), 1u);
}

// An object deleted and made again under its name while its pass runs is the same object to
// the scheduler: its next pass waits for the running one. The places of deleted objects are
// taken by new ones, whose passes see their own objects.
TEST_P(Controller, AnObjectMadeAgainDuringItsPassWaitsForItAndDeletedPlacesAreReused) {
    Harness h;
    bool release = false;
    h.rec.step = [&](const Thing& t) -> asio::awaitable<std::expected<Action, Err>> {
        // Only "a" waits. Once release is true, until() returns at once, so the second pass of "a"
        // is not held up.
        if (*t.metadata.name == "a") co_await h.until([&] { return release; });
        co_return Action::await_change();
    };
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1", {{"v", 1}})}, "1"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 1; }));
        h.source->push(WatchEventType::deleted, fake::object("a", "2", {{"v", 1}}));
        h.source->push(WatchEventType::added, fake::object("b", "3", {{"v", 2}}));
        h.source->push(WatchEventType::added, fake::object("a", "4", {{"v", 3}}));
        // The pass for "b" needs a free slot beside the one "a" holds; no concurrency is set here,
        // so the default has to leave room for both.
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 2; })) << "b does not wait for a";
        co_await h.sleep(30ms);
        EXPECT_EQ(h.rec.passes.size(), 2u) << "the new a waits for the old a's pass";
        release = true;
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 3; }));
        // Both objects go before three new ones arrive. With the passes of a, b and the new a, the
        // three new objects bring the total to six.
        h.source->push(WatchEventType::deleted, fake::object("a", "5", {{"v", 3}}));
        h.source->push(WatchEventType::deleted, fake::object("b", "6", {{"v", 2}}));
        for (int i = 0; i < 3; ++i)
            h.source->push(WatchEventType::added, fake::object("n" + std::to_string(i), std::to_string(7 + i), {{"v", i}}));
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 6; }));
        co_await h.sleep(30ms);
    });
    ASSERT_EQ(h.rec.passes.size(), 6u);
    EXPECT_EQ(h.rec.passes[1].name, "b");
    EXPECT_EQ(h.rec.passes[2].name, "a");
    // Version 4 with v = 3 is the object made again, so the waiting pass did not get the copy from
    // before the deletion.
    EXPECT_EQ(h.rec.passes[2].rv, "4");
    EXPECT_EQ(h.rec.passes[2].spec, (json{{"v", 3}}));
    EXPECT_EQ(h.rec.max_in_flight_per_object, 1);
    for (int i = 0; i < 3; ++i) {
        const std::string name = "n" + std::to_string(i);
        // The three new objects may run in any order, so each pass is looked up by name. Its spec
        // must be the object's own and not one left over from "a" or "b".
        auto pass = std::find_if(h.rec.passes.begin(), h.rec.passes.end(), [&](const auto& p) { return p.name == name; });
        ASSERT_NE(pass, h.rec.passes.end()) << name;
        EXPECT_EQ(pass->spec, (json{{"v", i}})) << name;
        EXPECT_EQ(h.rec.count(name), 1u) << name;
    }
}

TEST_P(Controller, ConcurrencyIsBounded) {
    kube::runtime::ControllerOptions options;
    options.concurrency = 3;
    Harness h(options);
    h.rec.step = [&](const Thing&) -> asio::awaitable<std::expected<Action, Err>> {
        // The pause makes passes overlap; a step that finished without suspending would not let
        // the count of running passes climb.
        co_await h.sleep(10ms);
        co_return Action::await_change();
    };
    std::vector<json> items;
    for (int i = 0; i < 20; ++i) items.push_back(fake::object("o" + std::to_string(i), "1"));
    h.source->lists.push_back(fake::Source::list_of(items, "1"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 20; }));
    });
    // Equality checks both sides: no more than three passes at once, and all three slots used.
    EXPECT_EQ(h.rec.max_in_flight_total, 3);
}

// An exception that ends the watcher is a fault: the controller stops and run() passes it on,
// rather than waiting, without a watcher, for changes that never come (as it once did).
TEST_P(Controller, AnExceptionThatEndsTheWatcherStopsTheControllerAndIsPassedOn) {
    Harness h;
    h.source->throw_on_list = "the source broke";
    bool done = false;
    std::string what;
    // Spawned directly instead of through Harness::run, because a completion handler is needed to
    // receive the exception. No script stops the controller, so `done` can only come from run()
    // ending by itself.
    asio::co_spawn(h.io, h.controller->run(), [&](std::exception_ptr e) {
        done = true;
        try {
            // A null pointer means run() returned normally; `what` then stays empty and the
            // comparison below fails.
            if (e) std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        }
    });
    h.io.run_for(5s);
    EXPECT_TRUE(done) << "the controller went on without its watcher";
    EXPECT_EQ(what, "the source broke");
}

TEST_P(Controller, StopLetsRunningPassesFinish) {
    Harness h;
    bool finished = false;
    h.rec.step = [&](const Thing&) -> asio::awaitable<std::expected<Action, Err>> {
        // The script ends as soon as the pass is recorded, so stop() arrives during this 50ms
        // sleep, and `finished` is set only if the pass is resumed afterwards.
        co_await h.sleep(50ms);
        finished = true;
        co_return Action::await_change();
    };
    h.source->lists.push_back(fake::Source::list_of({fake::object("a", "1")}, "1"));
    h.run([&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await h.until([&] { return h.rec.passes.size() == 1; }));
    });
    EXPECT_TRUE(finished);
}

}  // namespace

namespace {

// "namespace/name", with either part absent (a cluster-scoped object has no namespace).
TEST(ControllerKey, NamespaceSlashName) {
    using kube::runtime::ControllerCore;
    // The slash is there even when a part is missing, so an absent namespace gives "/node-1" and
    // an absent name gives "ns/".
    EXPECT_EQ(ControllerCore::key_of("bench", "b1"), "bench/b1");
    EXPECT_EQ(ControllerCore::key_of(std::nullopt, "node-1"), "/node-1");
    EXPECT_EQ(ControllerCore::key_of("ns", std::nullopt), "ns/");
    EXPECT_EQ(ControllerCore::key_of(std::nullopt, std::nullopt), "/");
    // 300 characters do not fit a string's inline buffer, so this covers keys that need heap
    // storage.
    const std::string long_name(300, 'n');
    EXPECT_EQ(ControllerCore::key_of("a-namespace-longer-than-a-short-string", long_name),
              "a-namespace-longer-than-a-short-string/" + long_name);
}

}  // namespace
