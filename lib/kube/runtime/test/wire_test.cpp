// The runtime against the local API server: the controller over a real watch, and leader
// election between two processes.

#include "kube/runtime/api_source.hpp"
#include "kube/runtime/controller.hpp"
#include "kube/runtime/leader.hpp"
#include "kube/runtime/operator.hpp"
#include "kube/core/core_v1.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "http/client.hpp"
#include "kube_local/testing.hpp"

// posix_spawn() takes the environment as an argument; handing this on gives a probe the
// environment of the test.
extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kube::runtime::Action;
using nlohmann::json;

// The same kind that the probe program watches by default, so the probes below need no flags for
// it.
const kube::Resource bouncers{"irc.hosting.dev", "v1alpha1", "SojuBouncer", "sojubouncers", true};

std::string source_dir() {
    const char* s = std::getenv("IRC_SOURCE_DIR");
    return s ? s : "../../..";
}
std::string binary_dir() {
    const char* s = std::getenv("IRC_BINARY_DIR");
    return s ? s : ".";
}

struct Thing {
    kube::ObjectMeta metadata;
    json spec;
    bool operator==(const Thing&) const = default;
};
// An object without metadata throws here, while one without a spec gets an empty object.
void from_json(const json& j, Thing& t) {
    t.metadata = j.at("metadata").get<kube::ObjectMeta>();
    t.spec = j.value("spec", json::object());
}
struct Ctx {};
struct Err {};

// The explicit json::array keeps the listeners a list holding one object; with braces alone the
// JSON library would have to guess between list and object.
json bouncer(const std::string& name, const std::string& hostname = "irc.example.com") {
    return {{"apiVersion", "irc.hosting.dev/v1alpha1"},
            {"kind", "SojuBouncer"},
            {"metadata", {{"name", name}, {"namespace", "ns"}}},
            {"spec", {{"hostname", hostname}, {"listeners", json::array({{{"address", ":6697"}, {"tls", false}}})}}}};
}

// Runs `body` as a coroutine on `io` until it finishes.
template <typename F>
void run_on(asio::io_context& io, F body) {
    // The lambda stays alive in the parameter until the coroutine ends, which matters because its
    // captures live in the lambda and not in the coroutine's frame. This thread must drive `io`
    // itself: blocking on the future would leave nobody to run the coroutine.
    auto done = asio::co_spawn(io, body(), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) io.run_one_for(50ms);
    // Throws again here what escaped from the body, so that the test fails instead of losing the
    // error.
    done.get();
}

// A local API server with a client connected to it. Setting up throws at the first step that
// fails, so a test does not go on with half a cluster. The client is declared after the server and
// so is destroyed before it.
struct Cluster {
    std::unique_ptr<kube_local::testing::LocalServer> server;
    std::optional<kube::Client> client;

    explicit Cluster(asio::io_context& io) {
        kube_local::testing::LocalServerOptions o;
        o.crds = source_dir() + "/deploy/crds";
        o.create_namespaces = true;
        auto s = kube_local::testing::LocalServer::start(o);
        if (!s) throw std::runtime_error(s.error());
        server = std::move(*s);
        auto config = kube::load_kubeconfig({server->write_kubeconfig("ns")});
        if (!config) throw std::runtime_error(config.error().text());
        auto c = kube::Client::create(io.get_executor(), *config);
        if (!c) throw std::runtime_error(c.error().text());
        client = *c;
    }

    // Creates the SojuBouncer "x" in "ns"; returns the path of a kubeconfig for processes.
    std::string with_one_bouncer(asio::io_context& io);

    // Sends a plain request and returns the JSON answer; the tests use it for the server's own
    // /_local paths, which cut watches, inject faults and keep the request log. A null body sends
    // neither body nor content type, and a failed request throws, which run_on passes on to the
    // test.
    asio::awaitable<json> local(boost::beast::http::verb method, std::string path, json body = nullptr) {
        kube::Client::Request r;
        r.method = method;
        r.path_and_query = std::move(path);
        if (!body.is_null()) {
            r.body = body.dump();
            r.content_type = "application/json";
        }
        auto answer = co_await client->send(r);
        if (!answer) throw std::runtime_error(answer.error().text());
        co_return *answer;
    }
};

// The object is there before a probe starts, so its first list already has something to reconcile
// and the "reconciled" line needs no further change.
std::string Cluster::with_one_bouncer(asio::io_context& io) {
    run_on(io, [&]() -> asio::awaitable<void> {
        kube::DynamicApi api(*client, bouncers, "ns");
        auto created = co_await api.create(bouncer("x"));
        EXPECT_TRUE(created);
    });
    return server->write_kubeconfig("ns");
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // as_tuple hands an error back as a value, so a cancelled wait ends quietly instead of
    // throwing.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// For conditions that depend on work on the same io_context: each co_await lets the controller run
// between two looks, where a blocking sleep would stop it. All of it runs on one thread, so the
// condition reads shared counters without a lock. The condition is tested before the deadline, so
// it gets at least one look.
asio::awaitable<bool> wait_until(std::function<bool()> cond, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await sleep_for(5ms);
    }
    co_return true;
}

TEST(RuntimeWire, ControllerFollowsTheClusterWithoutHotLoopsAndSurvivesCutWatches) {
    asio::io_context io;
    Cluster cluster(io);
    kube::DynamicApi api(*cluster.client, bouncers, "ns");
    // Passes by object name, the measure for the whole test: one for each object, and a second
    // only for the one whose spec changes.
    std::map<std::string, int> passes;
    auto source = kube::runtime::api_source(*cluster.client, bouncers, std::nullopt);
    kube::runtime::ControllerOptions options;
    options.name = "wire";
    kube::runtime::Controller<Thing, Ctx, Err> controller(
        io.get_executor(), source,
        [&](std::shared_ptr<const Thing> t, std::shared_ptr<const Ctx>) -> asio::awaitable<std::expected<Action, Err>> {
            const auto name = *t->metadata.name;
            ++passes[name];
            // Every pass writes a status with a fresh time, as the operators do.
            json status = {{"apiVersion", "irc.hosting.dev/v1alpha1"},
                           {"kind", "SojuBouncer"},
                           {"status", {{"conditions", json::array({{{"type", "Ready"}, {"status", "True"},
                                                                    {"reason", "Reconciled"}, {"message", "ok"},
                                                                    {"lastTransitionTime", kube::runtime::micro_time_now()}}})}}}};
            // The write changes the object, and the watch reports that back to the controller. If
            // such an event started a pass, each pass would cause the next one.
            auto r = co_await api.apply_status(name, status, "wire-test");
            if (!r) co_return std::unexpected(Err{});
            co_return Action::await_change();
        },
        [](std::shared_ptr<const Thing>, const Err&, std::shared_ptr<const Ctx>) { return Action::backoff(); },
        std::make_shared<Ctx>(), [](const Err&) { return std::string("error"); }, options);

    // Runs beside the test body on the same io_context. It is detached and refers to locals of
    // this test, so it has to end before they go; stop() and the last run_for see to that.
    asio::co_spawn(io, controller.run(), asio::detached);
    run_on(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
            auto created = co_await api.create(bouncer("b" + std::to_string(i)));
            EXPECT_TRUE(created) << created.error().text();
        }
        EXPECT_TRUE(co_await wait_until([&] { return passes.size() == 10; }));
        // Leaves time for the events of the status writes to arrive; checked at once, the counts
        // could be 1 only because those events were still on their way.
        co_await sleep_for(500ms);
        for (const auto& [name, n] : passes) {
            EXPECT_EQ(n, 1) << name << ": a status write started a pass";
        }

        // (g++ 12 mishandles braced temporaries inside co_await expressions: name them.)
        const json new_hostname = {{"spec", {{"hostname", "other.example.com"}}}};
        // A change of the spec, unlike one of the status, must start a pass: b0 goes from 1 to 2.
        auto patched = co_await api.patch_merge("b0", new_hostname);
        EXPECT_TRUE(patched) << patched.error().text();
        EXPECT_TRUE(co_await wait_until([&] { return passes["b0"] == 2; }));

        // A cut stream is watched again from the last version seen.
        co_await cluster.local(boost::beast::http::verb::post, "/_local/watches/cut");
        // Created after the cut, so it can reach the controller only through a new watch.
        co_await api.create(bouncer("after-cut"));
        EXPECT_TRUE(co_await wait_until([&] { return passes["after-cut"] == 1; }));

        // 410 on the next watch: the controller lists again and misses nothing.
        co_await cluster.local(boost::beast::http::verb::delete_, "/_local/requests");
        const json gone = {{"action", "gone"}, {"method", "GET"}, {"path", "*sojubouncers*"}, {"count", 1}};
        // Set before the cut, because the cut is what makes the controller send the request that
        // has to meet the fault. A count of 1 lets the list that follows through.
        co_await cluster.local(boost::beast::http::verb::post, "/_local/faults", gone);
        co_await cluster.local(boost::beast::http::verb::post, "/_local/watches/cut");
        co_await api.create(bouncer("after-gone"));
        EXPECT_TRUE(co_await wait_until([&] { return passes["after-gone"] == 1; }));
        auto log = co_await cluster.local(boost::beast::http::verb::get, "/_local/requests");
        int lists = 0;
        for (const auto& e : log["items"]) {
            const std::string query = e.value("query", "");
            // A list and a watch share one path and differ in the query. The path is the one
            // across all namespaces, which the source uses because it was given none; the test's
            // own client works under "ns" and is not counted.
            if (e.value("method", "") == "GET" && e.value("path", "") == "/apis/irc.hosting.dev/v1alpha1/sojubouncers" &&
                query.find("watch=true") == std::string::npos)
                ++lists;
        }
        EXPECT_GE(lists, 1) << "no relist after 410";
        for (const auto& [name, n] : passes)
            if (name != "b0") {
                // The new list brings back every object, and those that did not change must stay
                // at one pass. b0 is left out since its patch gave it a second.
                EXPECT_EQ(n, 1) << name << ": reconciled again although unchanged";
            }
        controller.stop();
    });
    // Lets the stopped controller wind up while the source, the counters and the client it uses
    // still exist. It returns before the 5 s are over if no work is left.
    io.run_for(5s);
}

// The operator counts its API requests by verb and status code, each pair in a child of its own.
// The source asks for the next page as soon as a page's text is in, before parsing it: every
// object comes once, and the server sees each page asked for once, in order, whoever asks. A
// first page asked for ahead (the operator does, before it builds its controller) is the one
// the next list takes.
TEST(RuntimeWire, PagedListsReadAheadWithoutExtraRequests) {
    asio::io_context io;
    Cluster cluster(io);
    kube::DynamicApi api(*cluster.client, bouncers, "ns");
    run_on(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
            // Members that a careless scan for the token would take.
            json b = bouncer("b" + std::to_string(i));
            // The text holds quotes, braces and a token of its own, so a search that does not
            // follow JSON strings and nesting would take "x" for the next page's token.
            b["metadata"]["annotations"] = {{"continue", "\"metadata\":{\"continue\":\"x\"}}"}};
            auto created = co_await api.create(b);
            EXPECT_TRUE(created) << created.error().text();
        }
        // Clears away the ten creates, so that the log holds only the list requests counted below.
        co_await cluster.local(boost::beast::http::verb::delete_, "/_local/requests");
        // Ten objects at three a page make four pages: 3, 3, 3 and 1.
        auto source = kube::runtime::api_source(*cluster.client, bouncers, std::nullopt, {.page_size = 3});
        for (int round = 0; round < 3; ++round) {
            // The first two rounds start with a plain list; the third asks for its first page
            // ahead, and the total below must not grow by it.
            if (round == 2) {
                auto executor = co_await asio::this_coro::executor;
                source->prefetch(executor);
                co_await sleep_for(200ms);  // its answer is in before the list asks for it
            }
            std::vector<std::string> names;
            std::string token;
            do {
                // An empty token asks for the first page; each answer carries the token for the
                // next, and one without a token ends the round.
                auto page = co_await source->list(token);
                EXPECT_TRUE(page) << page.error().text;
                if (!page) co_return;
                for (const auto& item : page->list.items)
                    names.emplace_back(*kube::string_of(kube::member_of(kube::member_of(item, "metadata"), "name")));
                token = page->list.metadata.continue_token.value_or("");
            } while (!token.empty());
            EXPECT_EQ(names.size(), 10u);
            // Ten names and ten different ones: nothing is missing and nothing came twice.
            EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 10u);
        }
        // The last page's answer is in before the next list starts, so nothing is left in flight.
        auto log = co_await cluster.local(boost::beast::http::verb::get, "/_local/requests");
        std::vector<std::string> queries;
        for (const auto& r : log["items"]) queries.push_back(r["query"].get<std::string>());
        // Three rounds of four pages. A first page fetched ahead and then asked for again would
        // make it 13.
        EXPECT_EQ(queries.size(), 12u);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            // Requests 0, 4 and 8 open a round and carry no token; the three after each of them
            // must.
            EXPECT_EQ(queries[i].find("continue=") == std::string::npos, i % 4 == 0) << queries[i];
            if (i % 4 != 0) {
                // Two equal queries in a row would mean that both the reading ahead and the list
                // asked for the same page.
                EXPECT_NE(queries[i], queries[i - 1]);
            }
        }
    });
}

TEST(RuntimeWire, OperatorCountsApiRequestsByVerbAndCode) {
    asio::io_context io;
    Cluster cluster(io);
    kube::runtime::OperatorOptions options;
    options.kubeconfig = cluster.server->write_kubeconfig("ns");
    // Port 0 lets the system choose a free one, so tests running side by side do not collide.
    options.metrics_addr = "127.0.0.1:0";
    auto op = kube::runtime::Operator::create(io, options, "counting-operator");
    ASSERT_TRUE(op) << op.error();
    run_on(io, [&]() -> asio::awaitable<void> {
        // The requests go through the operator's own client, as that is where they are counted.
        // The operator is never run: its client and registry work without it.
        kube::Api<kube::ConfigMap> cms(op->client(), "ns");
        for (int i = 0; i < 3; ++i) (void)co_await cms.get_opt("missing");
        kube::ConfigMap cm;
        cm.metadata.name = "present";
        (void)co_await cms.create(cm);
        (void)co_await cms.get("present");
    });
    // Three reads of a missing object, one create and one read of what it made. The 404s count
    // although get_opt takes a missing object as an answer; the results are dropped because only
    // the counters matter here.
    const std::string text = op->registry().render();
    EXPECT_NE(text.find(R"(kube_api_requests_total{verb="get",code="404"} 3)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(kube_api_requests_total{verb="get",code="200"} 1)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(kube_api_requests_total{verb="create",code="201"} 1)"), std::string::npos) << text;
}

TEST(RuntimeWire, TwoElectorsNeverLeadAtOnce) {
    asio::io_context io;
    Cluster cluster(io);
    kube::runtime::LeaderOptions options{"ns", "probe", "a", 3s, 2s, 1s};
    kube::runtime::LeaderElector a(*cluster.client, options);
    options.identity = "b";
    kube::runtime::LeaderElector b(*cluster.client, options);
    // The calls are awaited one after the other, so it is certain who holds the lease at each line
    // and no sleep is needed.
    run_on(io, [&]() -> asio::awaitable<void> {
        co_await a.acquire();
        EXPECT_TRUE(a.leading());
        EXPECT_FALSE(co_await b.try_acquire_or_renew()) << "b took a lease a holds";
        EXPECT_TRUE(co_await a.try_acquire_or_renew()) << "a renews";
        co_await a.release();
        EXPECT_FALSE(a.leading());
        EXPECT_TRUE(co_await b.try_acquire_or_renew()) << "b takes a released lease at once";
        // The roles are now swapped: having released the lease, a is refused like any other while
        // b holds it.
        EXPECT_FALSE(co_await a.try_acquire_or_renew());
    });
}

// --- leader election between processes ------------------------------------------------------

struct Probe {
    // Above 0 while there is a child to signal and reap; -1 before the start, after a failed one
    // and once wait() has collected it, so that a number the system may have given to another
    // process is not signalled.
    pid_t pid = -1;
    std::string log;

    // A probe that elects a leader, unless `extra` is given: then it runs with those flags.
    static Probe start(const std::string& kubeconfig, const std::string& log_path,
                       std::optional<std::vector<std::string>> extra = std::nullopt) {
        Probe p;
        p.log = log_path;
        const std::string bin = binary_dir() + "/bin/kube-runtime-probe";
        std::vector<std::string> args = {bin, "--kubeconfig", kubeconfig, "--shutdown-grace", "2", "--log-format", "json"};
        if (!extra)
            extra = {"--leader-elect", "--leader-elect-namespace", "ns", "--leader-elect-lease-duration", "3",
                     "--leader-elect-renew-deadline", "2", "--leader-elect-retry-period", "1"};
        args.insert(args.end(), extra->begin(), extra->end());
        std::vector<char*> argv;
        // The pointers lead into the strings of `args`, so the list must be complete before this
        // loop and stay unchanged until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error follows standard output into the log. This has to come after the open, or
        // it would copy the test's own output instead.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&p.pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) p.pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        return p;
    }
    // Reads the whole file anew on each call, as the probe may still be writing to it.
    std::string text() const {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Looks for the message as the JSON log format writes it. The closing quote is part of the
    // search, so "reconciled" does not match "reconciled all".
    bool logged(const std::string& msg) const { return text().find("\"msg\":\"" + msg + "\"") != std::string::npos; }
    void signal(int s) {
        if (pid > 0) ::kill(pid, s);
    }
    // Blocks until the child ends and returns the raw status, from which WEXITSTATUS takes the
    // exit code.
    int wait() {
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    // A failed ASSERT leaves the test early; this keeps its probes from running on, and reaps
    // them.
    ~Probe() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Blocks the thread between looks, unlike wait_until. That suits the tests that follow other
// processes through their logs, since those go on without this thread.
bool eventually(std::function<bool()> cond, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(RuntimeWire, LeaderHandOverBetweenTwoProcesses) {
    asio::io_context io;
    Cluster cluster(io);
    const auto kubeconfig = cluster.with_one_bouncer(io);
    const std::string dir = cluster.server->directory();
    Probe a = Probe::start(kubeconfig, dir + "/a.log");
    // The first probe must lead before the second starts, or either of them could win the lease.
    ASSERT_TRUE(eventually([&] { return a.logged("leading") && a.logged("reconciled"); }, 20s)) << a.text();
    Probe b = Probe::start(kubeconfig, dir + "/b.log");
    // As long as the lease lasts, so the second probe stays quiet only if the first one keeps
    // renewing.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(b.logged("leading")) << "two leaders at once";
    EXPECT_FALSE(b.logged("reconciled"));

    // A clean stop releases the lease; the other process takes over within a retry period or two.
    a.signal(SIGTERM);
    // Waiting for the exit first also means that the log is complete when it is searched next.
    EXPECT_EQ(WEXITSTATUS(a.wait()), 0) << a.text();
    EXPECT_NE(a.text().find("released leader lease"), std::string::npos) << a.text();
    ASSERT_TRUE(eventually([&] { return b.logged("leading") && b.logged("reconciled"); }, 10s)) << b.text();

    // A leader that dies holds the lease until it expires; then a new process takes it.
    b.signal(SIGKILL);
    // The old leader is gone for certain before the next probe starts, and it had no chance to
    // release its lease.
    b.wait();
    Probe c = Probe::start(kubeconfig, dir + "/c.log");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return c.logged("leading"); }, 20s)) << c.text();
    // The lease lasts 3 s and the retry period is 1 s: if the last renewal was up to a second old
    // at the kill, about 2 s remain.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s) << "took a lease that had not expired";
}

// The operations endpoints come up beside the controller (they are bound after its first
// request is on its way): /healthz at once, /readyz once the first list is complete, /metrics
// with the API requests. An address that cannot be bound ends the program with 1.
TEST(RuntimeWire, OperatorServesItsEndpointsAndFailsWhenItCannot) {
    asio::io_context io;
    Cluster cluster(io);
    const auto kubeconfig = cluster.with_one_bouncer(io);
    const std::string dir = cluster.server->directory();
    // Flags of its own replace those for leader election, so this probe starts work without
    // waiting for a lease.
    Probe a = Probe::start(kubeconfig, dir + "/ops-a.log", std::vector<std::string>{"--metrics-addr", "127.0.0.1:0"});
    ASSERT_TRUE(eventually([&] { return a.logged("operations endpoints") && a.logged("reconciled"); }, 20s)) << a.text();
    const std::string text = a.text();
    const std::string key = "\"address\":\"";
    // The search starts at the message, so that an address in an earlier log line is not taken. If
    // the message is missing, the inner result is npos, and so is the outer one.
    const auto at = text.find(key, text.find("\"msg\":\"operations endpoints\""));
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out what stands before the closing quote. The key is 11 characters long: found at 40,
    // with the quote at 66, it leaves 66 - 40 - 11 = 15 characters from position 51.
    const std::string address = text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());

    auto http = http::Client::create(io.get_executor());
    ASSERT_TRUE(http);
    std::map<std::string, std::pair<unsigned, std::string>> answers;
    run_on(io, [&]() -> asio::awaitable<void> {
        for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
            http::ClientRequest r;
            r.url = "http://" + address + path;
            auto answer = co_await http->request(std::move(r));
            // A request that fails leaves no entry; the lookup below then gives status 0 and the
            // check reports it.
            if (answer) answers[path] = {answer->status, answer->body};
        }
    });
    EXPECT_EQ(answers["/healthz"].first, 200u);
    // Asked without waiting, because the "reconciled" line seen above already implies a complete
    // first list.
    EXPECT_EQ(answers["/readyz"].first, 200u) << "ready after the first list";
    EXPECT_EQ(answers["/metrics"].first, 200u);
    // One list request in all: the page asked for ahead of the controller is the one its first
    // list uses.
    EXPECT_NE(answers["/metrics"].second.find("kube_api_requests_total{verb=\"list\",code=\"200\"} 1"),
              std::string::npos)
        << answers["/metrics"].second;

    // Gets the address the first probe still holds, so it cannot bind it and ends by itself,
    // without a signal. The first one is stopped only afterwards, since its exit would free the
    // address.
    Probe b = Probe::start(kubeconfig, dir + "/ops-b.log", std::vector<std::string>{"--metrics-addr", address});
    EXPECT_EQ(WEXITSTATUS(b.wait()), 1) << b.text();
    EXPECT_TRUE(b.logged("cannot serve operations endpoints")) << b.text();
    a.signal(SIGTERM);
    EXPECT_EQ(WEXITSTATUS(a.wait()), 0) << a.text();
}

}  // namespace
