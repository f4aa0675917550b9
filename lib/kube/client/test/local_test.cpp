// The client against the project's local API server (tools/kube-local), reached through the
// kubeconfig it writes: the operations, their errors and a watch, as an operator uses them.

#include "kube/client/client.hpp"

#include <gtest/gtest.h>

#include "client_testing_run.hpp"
#include "kube/core/patch.hpp"
#include "kube/core/records.hpp"
#include "kube_local/testing.hpp"

namespace kube {
namespace {

namespace asio = boost::asio;
using http::testing::run_coro;
using nlohmann::json;
using namespace std::chrono_literals;

// Server-side apply records field ownership under this name. Sharing it makes all applies here
// come from one owner.
constexpr const char* manager = "kube-client-test";

// Keeps the server owned for as long as the Config that points at it is in use.
struct Local {
    std::unique_ptr<kube_local::testing::LocalServer> server;
    Config config;
};

// Failures throw because gtest's ASSERT macros return void and can't be used in a function with a
// result. gtest reports the exception as a failure of the test.
Local start(kube_local::testing::LocalServerOptions options = {}) {
    auto server = kube_local::testing::LocalServer::start(std::move(options));
    if (!server) throw std::runtime_error(server.error());
    // Naming the file explicitly puts it ahead of KUBECONFIG and the home directory, so the test
    // can't end up talking to a cluster configured on the machine.
    auto cfg = load_config({.kubeconfig = (*server)->write_kubeconfig("default")});
    if (!cfg) throw std::runtime_error(cfg.error().text());
    return Local{std::move(*server), std::move(*cfg)};
}

Client connect(asio::any_io_executor ex, const Config& cfg) {
    auto c = Client::create(ex, cfg);
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
}

// Sets no namespace, as the Api handle is constructed with one. The log lines read the value back
// under the key "config".
ConfigMap configmap(const std::string& name, const std::string& value) {
    ConfigMap cm;
    cm.metadata.name = name;
    cm.data = StringMap{{"config", value}};
    return cm;
}

// Runs one sequence of calls and compares the log of outcomes at the end. A failed call logs its
// error text and the sequence mostly goes on, so a mismatch shows the step and what followed. The
// order matters: later steps rely on the state that earlier ones left in demo.
TEST(KubeLocal, OperationsAndTheirErrors) {
    auto local = start();
    ASSERT_EQ(local.config.default_namespace, "default");
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // closure must outlive the coroutine. It does here: run_coro returns the finished vector
    // before the statement ends.
    auto log = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto note = [&](std::string line) { out.push_back(std::move(line)); };
        auto client = connect(ex, local.config);
        Api<ConfigMap> cms(client, "default");

        auto first = configmap("demo", "one");
        auto created = co_await cms.create(first);
        note(created ? "created " + created->data->at("config") : created.error().text());
        // The same object again, so its name is taken. The check uses the error's reason, not its
        // wording.
        auto again = co_await cms.create(first);
        note(again ? "created twice" : std::string(again.error().reason()));
        auto missing = co_await cms.get("nope");
        note(missing ? "found nope" : missing.error().text());
        // get makes a missing object an error, while get_opt succeeds with an empty inner value.
        // The outer test is therefore about the call and the inner one about the object.
        auto absent = co_await cms.get_opt("nope");
        note(absent ? (*absent ? "found nope" : "absent") : absent.error().text());

        auto second = configmap("demo", "two");
        // Overwrites a value that create wrote, not an earlier apply, and must still go through
        // without a conflict.
        auto applied = co_await cms.apply("demo", second, manager);
        note(applied ? "applied " + applied->data->at("config") : applied.error().text());

        // Finalizer add guarded by the list as seen, then a stale add, then removal by position.
        auto current = co_await cms.get("demo");
        // The next patch is built from this object's finalizers. Leaving early cuts the log short,
        // so the final comparison still fails.
        if (!current) co_return out;
        auto added = co_await cms.patch_json("demo", finalizer_add_patch(current->metadata.finalizers, "test/one"));
        note(added ? "finalizers " + json(*added->metadata.finalizers).dump() : added.error().text());
        // Claims that demo has no finalizers while it already holds test/one. The guard fails on
        // the server, which answers 422 and leaves the list as it was.
        auto stale = co_await cms.patch_json("demo", finalizer_add_patch(std::nullopt, "test/two"));
        note(stale ? "stale add went through" : "stale add refused " + std::to_string(stale.error().code()));
        // Gives both the position and the value expected there; test/one is the sole entry, at
        // index 0.
        auto removed = co_await cms.patch_json("demo", finalizer_remove_patch(0, "test/one"));
        // The emptied list may come back as an empty array or be left out. value_or makes both
        // print as [].
        note(removed ? "finalizers " + json(removed->metadata.finalizers.value_or(std::vector<std::string>{})).dump()
                     : removed.error().text());

        // A merge patch changes just the members it names: config stays and extra joins it, which
        // makes 2. The doubled braces make nlohmann build an object; {"extra", "x"} alone would be
        // an array of two strings.
        json merge = {{"data", {{"extra", "x"}}}};
        auto merged = co_await cms.patch_merge("demo", merge);
        note(merged ? "merged " + std::to_string(merged->data->size()) : merged.error().text());

        // Secret: stringData is folded into data, read back as bytes.
        Api<Secret> secrets(client, "default");
        Secret s;
        s.metadata.name = "demo-db";
        s.string_data = StringMap{{"password", "hunter2"}};
        // The explicit length keeps both bytes, since a string built from the bare literal would
        // stop at the leading NUL. "raw 2" in the log shows that they survive the round trip.
        s.data = std::map<std::string, std::string>{{"raw", std::string("\x00\xff", 2)}};
        auto sa = co_await secrets.apply("demo-db", s, manager);
        note(sa ? "secret applied" : sa.error().text());
        auto sg = co_await secrets.get("demo-db");
        // stringData is write-only in Kubernetes. If it came back, the suffix would break the
        // comparison.
        note(sg ? "password " + sg->data->at("password") + " raw " + std::to_string(sg->data->at("raw").size()) +
                      (sg->string_data ? " stringData returned" : "")
                : sg.error().text());

        // A cert-manager Certificate and its status subresource.
        Api<Certificate> certs(client, "default");
        Certificate cert;
        cert.metadata.name = "demo";
        cert.spec.secret_name = "demo-tls";
        cert.spec.dns_names = std::vector<std::string>{"irc.example"};
        cert.spec.issuer_ref = {.name = "letsencrypt", .kind = "ClusterIssuer", .group = "cert-manager.io"};
        auto ca = co_await certs.apply("demo", cert, manager);
        note(ca ? "certificate " + ca->spec.secret_name : ca.error().text());
        // Raw JSON has no C++ type to supply apiVersion and kind, so the body states them. The
        // extra braces around the condition make conditions an array of one object, read back at
        // index 0.
        json status = {{"apiVersion", "cert-manager.io/v1"},
                       {"kind", "Certificate"},
                       {"status", {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
        auto cs = co_await certs.apply_status("demo", status, manager);
        note(cs ? "status " + (*cs)["status"]["conditions"][0]["status"].get<std::string>() : cs.error().text());

        // The OpenShift Route through the dynamic handle.
        DynamicApi routes(client, Resource{"route.openshift.io", "v1", "Route", "routes", true}, "default");
        json route = {{"apiVersion", "route.openshift.io/v1"},
                      {"kind", "Route"},
                      {"metadata", {{"name", "demo"}}},
                      {"spec", {{"host", "irc.example"}, {"to", {{"kind", "Service"}, {"name", "demo"}}}}}};
        auto ra = co_await routes.apply("demo", route, manager);
        note(ra ? "route " + (*ra)["spec"]["host"].get<std::string>() : ra.error().text());

        // demo is the only ConfigMap on this fresh server. A full cluster would also put
        // kube-root-ca.crt into the namespace.
        auto list = co_await cms.list(ListParams());
        note(list ? "listed " + std::to_string(list->items.size()) +
                        (list->metadata.resource_version ? " with version" : " without version")
                  : list.error().text());
        // The object goes at once because its finalizer was removed above. With one left,
        // Kubernetes would only mark it for deletion and the lookup below would still find it.
        auto del = co_await cms.remove("demo");
        note(del ? "deleted" : del.error().text());
        auto gone = co_await cms.get_opt("demo");
        note(gone && !*gone ? "absent after delete" : "still there");
        co_return out;
    });
    // One entry per note call, in call order, so a new step above needs its line at the same place
    // here.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "created one",
                       "AlreadyExists",
                       R"(kubernetes error: configmaps "nope" not found (NotFound, 404))",
                       "absent",
                       "applied two",
                       R"(finalizers ["test/one"])",
                       "stale add refused 422",
                       "finalizers []",
                       "merged 2",
                       "secret applied",
                       "password hunter2 raw 2",
                       "certificate demo-tls",
                       "status True",
                       "route irc.example",
                       "listed 1 with version",
                       "deleted",
                       "absent after delete",
                   }));
}

// A watch that starts at a list's version must deliver just what happened after the list, and one
// that starts at a dropped version must report gone.
TEST(KubeLocal, WatchFromAListAndGone) {
    // The short history makes the last step work: by then the writes below have pushed version 1
    // out.
    auto local = start({.extra_args = {"--history", "2"}});
    auto log = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto client = connect(ex, local.config);
        Api<ConfigMap> cms(client, "default");
        auto before = configmap("before", "0");
        (void)co_await cms.create(before);
        // The object "before" exists by now, so the list covers it and the watch must not repeat
        // it.
        auto list = co_await cms.list(ListParams());
        if (!list) co_return std::vector<std::string>{list.error().text()};
        // Opened before live is written, so its events arrive as they happen. The idle limit is
        // set above the server timeout, so that a quiet stream is ended by the server first.
        auto watch = co_await Api<ConfigMap>::all(client).watch(
            WatchParams().from(*list->metadata.resource_version).server_timeout(5).idle(20s));
        if (!watch) co_return std::vector<std::string>{watch.error().text()};
        auto live = configmap("live", "1");
        (void)co_await cms.apply("live", live, manager);
        json merge = {{"data", {{"config", "2"}}}};
        (void)co_await cms.patch_merge("live", merge);
        (void)co_await cms.remove("live");
        // Expects one event for each of the three writes to live. If the stream ends early the
        // loop stops too, and the short log fails the comparison.
        while (out.size() < 3) {
            auto ev = co_await watch->next();
            if (!ev) co_return std::vector<std::string>{ev.error().text()};
            if (!*ev) break;
            // A bookmark only carries a newer version, not a change, and may come at any time, so
            // it must not count towards the three.
            if ((*ev)->type == WatchEventType::bookmark) continue;
            const auto& o = (*ev)->object;
            // A DELETED event carries the object's last state, hence "DELETED live 2" and not the
            // value it was created with.
            out.push_back(std::string(watch_event_type_name((*ev)->type)) + " " + o.metadata.name.value_or("") + " " +
                          (o.data ? o.data->at("config") : ""));
        }
        // A watch from a version the server no longer holds.
        auto stale = co_await cms.watch(WatchParams().from("1"));
        // An expired version can show up in two ways: as a refusal to open the watch, or as an
        // error event on a stream that did open. Either one must satisfy is_gone.
        if (stale) {
            auto ev = co_await stale->next();
            out.push_back(ev ? "no error" : (ev.error().is_gone() ? "gone" : ev.error().text()));
        } else {
            out.push_back(stale.error().is_gone() ? "gone" : stale.error().text());
        }
        co_return out;
    });
    EXPECT_EQ(log, (std::vector<std::string>{"ADDED live 1", "MODIFIED live 2", "DELETED live 2", "gone"}));
}

}  // namespace
}  // namespace kube
