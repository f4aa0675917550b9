/*
 * Tests the client against a fake HTTP server in the same process: requests sent, mapping of
 * failures to Error, watch streams, and TLS with credentials from a kubeconfig or a service
 * account. Each test gives FakeServer a handler that picks its answer from the method, path or
 * query, runs the client calls in a coroutine under run_coro, and returns plain values from it.
 * Most checks are made after the coroutine ends, on those values and on the requests the server
 * recorded. Watch answers stream from a ChunkQueue, which lets a test choose where the body is cut
 * and how it ends.
 */
#include "kube/client/client.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "client_testing.hpp"
#include "client_testing_run.hpp"
#include "kube/core/patch.hpp"
#include "kube/core/records.hpp"

namespace kube {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::testing::ChunkQueue;
using http::testing::FakeReply;
using http::testing::FakeRequest;
using http::testing::FakeServer;
using http::testing::run_coro;
using nlohmann::json;
using namespace std::chrono_literals;

// Throws when the config is refused, because gtest's ASSERT macros use a plain `return`, which
// neither a function with a result nor a coroutine can contain.
Client make_client(asio::any_io_executor ex, Config cfg, ClientOptions opts = {}) {
    auto c = Client::create(ex, std::move(cfg), std::move(opts));
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
}

// Sets the URL and no credentials, which is why the request checks below expect an empty
// authorization header.
Config plain(const FakeServer& s) { return Config{.server = s.url()}; }

// The name "x" in the message is fixed, whatever object was asked for, so the expected texts say
// "x" even when the request was for "missing".
const char* not_found_body =
    R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"configmaps \"x\" not found",)"
    R"("reason":"NotFound","details":{"name":"x","kind":"configmaps"},"code":404})";

// Makes one call of each kind in a fixed order on one client, then compares the recorded requests
// with a table in that same order. A call added to the coroutine needs a row at the same place in
// `want`.
TEST(KubeClient, OperationsSendTheRightRequests) {
    FakeServer server([](const FakeRequest& r) {
        // A delete is answered with a Status and not with the object, so remove() is checked as
        // raw JSON below.
        if (r.method == "DELETE")
            return FakeReply::json(200, R"({"kind":"Status","status":"Success","details":{"name":"demo"}})");
        // The method is tested too, because create posts to this same path and must get an object
        // back, not a list.
        if (r.method == "GET" && r.path.ends_with("/configmaps"))
            return FakeReply::json(200, R"({"kind":"ConfigMapList","metadata":{"resourceVersion":"17"},)"
                                        R"("items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})");
        return FakeReply::json(r.method == "POST" ? 201 : 200,
                               R"({"kind":"ConfigMap","metadata":{"name":"demo","resourceVersion":"5"},"data":{"k":"v"}})");
    });
    struct Seen {
        std::string name, method, target, content_type, body;
    };
    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        auto client = make_client(ex, plain(server));
        Api<ConfigMap> cms(client, "tenant");
        std::vector<std::string> errors;
        // Collects failures by name, since ASSERT cannot be used in a coroutine. `err` is
        // evaluated before the call, so each caller has to pass "" on success: reading error() of
        // an expected that holds a value is undefined.
        auto check = [&](const char* what, bool ok, const std::string& err) {
            if (!ok) errors.push_back(std::string(what) + ": " + err);
        };
        auto got = co_await cms.get("demo");
        check("get", got && got->data->at("k") == "v", got ? "" : got.error().text());
        auto opt = co_await cms.get_opt("demo");
        // Two levels are tested: the call succeeded, and the object is there. An absent object
        // would be a success holding nothing.
        check("get_opt", opt && *opt, opt ? "" : opt.error().text());
        ConfigMap cm;
        cm.metadata.name = "demo";
        // Set to show a difference between two writes of the same object: create sends
        // managedFields, while apply leaves them out, as the expected bodies show.
        cm.metadata.managed_fields = json::array({{{"manager", "x"}}});
        cm.data = StringMap{{"config", "a"}};
        auto created = co_await cms.create(cm);
        check("create", created.has_value(), created ? "" : created.error().text());
        auto applied = co_await cms.apply("demo", cm, "bouncer-operator");
        check("apply", applied.has_value(), applied ? "" : applied.error().text());
        json status_doc = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"status", {{"x", 1}}}};
        auto st = co_await cms.apply_status("demo", status_doc, "bouncer-operator");
        check("apply_status", st.has_value(), st ? "" : st.error().text());
        // nullopt says the object has no finalizers yet. The patch then first tests that the path
        // is null and adds the whole list, so a list written by somebody else in the meantime
        // makes it fail instead of being overwritten.
        auto patch = finalizer_add_patch(std::nullopt, "irc.hosting.dev/x");
        auto jp = co_await cms.patch_json("demo", patch);
        check("patch_json", jp.has_value(), jp ? "" : jp.error().text());
        json merge = {{"metadata", {{"labels", {{"a", "b"}}}}}};
        auto mp = co_await cms.patch_merge("demo", merge);
        check("patch_merge", mp.has_value(), mp ? "" : mp.error().text());
        auto del = co_await cms.remove("demo");
        check("remove", del && (*del)["status"] == "Success", del ? "" : del.error().text());
        // The "=" of the selector has to arrive encoded, as labelSelector=app%3Ddemo.
        auto list = co_await cms.list(ListParams().labels("app=demo"));
        check("list", list && list->items.size() == 2 && list->metadata.resource_version == "17",
              list ? "" : list.error().text());
        // Without a namespace the path loses its namespaces/tenant part and becomes
        // /api/v1/configmaps.
        auto all = Api<ConfigMap>::all(client);
        auto all_list = co_await all.list(ListParams());
        check("list all", all_list.has_value(), all_list ? "" : all_list.error().text());
        // A resource in a named group lives under /apis/<group>/<version>, whereas the core
        // ConfigMap is under /api/v1. The table checks both forms.
        const Resource route{"route.openshift.io", "v1", "Route", "routes", true};
        DynamicApi routes(client, route, "tenant");
        json route_body = {{"apiVersion", "route.openshift.io/v1"}, {"kind", "Route"}, {"metadata", {{"name", "demo"}}}};
        auto r = co_await routes.apply("demo", route_body, "bouncer-operator");
        check("dynamic apply", r.has_value(), r ? "" : r.error().text());
        co_return errors;
    });
    EXPECT_EQ(seen, std::vector<std::string>{});

    // Targets are compared as whole strings, so the order of the query parameters matters. Bodies
    // are exact as well, which works because nlohmann::json keeps object keys sorted: "apiVersion"
    // comes before "data" whatever the order of insertion.
    struct Want {
        const char* method;
        const char* target;
        const char* content_type;
        const char* body;  // exact, "" for none
    };
    const Want want[] = {
        {"GET", "/api/v1/namespaces/tenant/configmaps/demo", "", ""},
        {"GET", "/api/v1/namespaces/tenant/configmaps/demo", "", ""},
        {"POST", "/api/v1/namespaces/tenant/configmaps", "application/json",
         R"({"apiVersion":"v1","data":{"config":"a"},"kind":"ConfigMap","metadata":{"managedFields":[{"manager":"x"}],"name":"demo"}})"},
        {"PATCH", "/api/v1/namespaces/tenant/configmaps/demo?fieldManager=bouncer-operator&force=true",
         "application/apply-patch+yaml",
         R"({"apiVersion":"v1","data":{"config":"a"},"kind":"ConfigMap","metadata":{"name":"demo"}})"},
        {"PATCH", "/api/v1/namespaces/tenant/configmaps/demo/status?fieldManager=bouncer-operator&force=true",
         "application/apply-patch+yaml", R"({"apiVersion":"v1","kind":"ConfigMap","status":{"x":1}})"},
        {"PATCH", "/api/v1/namespaces/tenant/configmaps/demo", "application/json-patch+json",
         R"([{"op":"test","path":"/metadata/finalizers","value":null},{"op":"add","path":"/metadata/finalizers","value":["irc.hosting.dev/x"]}])"},
        {"PATCH", "/api/v1/namespaces/tenant/configmaps/demo", "application/merge-patch+json",
         R"({"metadata":{"labels":{"a":"b"}}})"},
        {"DELETE", "/api/v1/namespaces/tenant/configmaps/demo", "", ""},
        {"GET", "/api/v1/namespaces/tenant/configmaps?labelSelector=app%3Ddemo", "", ""},
        {"GET", "/api/v1/configmaps", "", ""},
        {"PATCH", "/apis/route.openshift.io/v1/namespaces/tenant/routes/demo?fieldManager=bouncer-operator&force=true",
         "application/apply-patch+yaml",
         R"({"apiVersion":"route.openshift.io/v1","kind":"Route","metadata":{"name":"demo"}})"},
    };
    auto reqs = server.requests();
    // Must stop the test on a mismatch, because the loop uses the index of a request to read
    // `want`.
    ASSERT_EQ(reqs.size(), std::size(want));
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(want[i].target);
        EXPECT_EQ(reqs[i].method, want[i].method);
        EXPECT_EQ(reqs[i].target, want[i].target);
        EXPECT_EQ(reqs[i].header("content-type"), want[i].content_type);
        EXPECT_EQ(reqs[i].body, want[i].body);
        EXPECT_EQ(reqs[i].header("accept"), "application/json");
        EXPECT_EQ(reqs[i].header("authorization"), "");
    }
    EXPECT_EQ(server.connections(), 1u);  // every request on one kept-alive connection
}

// Asks for one object per case, and the name of the object picks the answer. Covers Status bodies,
// bodies that are no usable Status, successful answers that cannot be decoded, and a connection
// that is never made.
TEST(KubeClient, ErrorMapping) {
    FakeServer server([](const FakeRequest& r) {
        if (r.path.ends_with("/missing")) return FakeReply::json(404, not_found_body);
        if (r.path.ends_with("/exists"))
            return FakeReply::json(409, R"({"kind":"Status","status":"Failure","reason":"AlreadyExists",)"
                                        R"("message":"configmaps \"exists\" already exists","code":409})");
        if (r.path.ends_with("/conflict"))
            return FakeReply::json(409, R"({"kind":"Status","status":"Failure","reason":"Conflict",)"
                                        R"("message":"Apply failed with 1 conflict: conflict with \"kubectl\": .data.a","code":409})");
        if (r.path.ends_with("/invalid"))
            return FakeReply::json(422, R"({"kind":"Status","status":"Failure","reason":"Invalid","message":"the patch test failed",)"
                                        R"("details":{"causes":[{"reason":"FieldValueInvalid","field":"metadata.finalizers"}]},"code":422})");
        // A 502 with HTML is what a proxy in front of the server might send. The code has no entry
        // in the reason table, hence "Unknown" in the expected text.
        if (r.path.ends_with("/proxy")) return FakeReply{502, {{"Content-Type", "text/html"}}, "<html>Bad Gateway</html>"};
        if (r.path.ends_with("/oddkind")) return FakeReply::json(503, R"({"kind":5,"message":"busy"})");
        // The kind is right but the fields have the wrong types, so decoding fails and the body
        // has to be quoted as text.
        if (r.path.ends_with("/oddstatus"))
            return FakeReply::json(500, R"({"kind":"Status","reason":[],"message":5,"code":1e30})");
        // This answer and the next have code 200, so the failure is one of decoding, and the
        // Error's code is 0.
        if (r.path.ends_with("/notjson")) return FakeReply::json(200, "{not json");
        if (r.path.ends_with("/wrongshape")) return FakeReply::json(200, R"({"metadata":{"name":7}})");
        return FakeReply::json(500, "");
    });
    std::uint16_t closed_port;
    {
        // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of
        // this block, so nothing listens there when the "no server" case connects.
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    struct Case {
        const char* name;
        bool use_closed_port;
        // Handed to get() as the object's name; it selects the branch of the handler.
        const char* op;  // get | create
        ErrorKind kind;
        int code;
        // Compared as a prefix, since some texts end in a part that varies, such as the port or
        // the decoder's own message.
        const char* text;
    };
    const Case cases[] = {
        {"missing", false, "missing", ErrorKind::api, 404, R"(kubernetes error: configmaps "x" not found (NotFound, 404))"},
        {"already exists", false, "exists", ErrorKind::api, 409,
         R"(kubernetes error: configmaps "exists" already exists (AlreadyExists, 409))"},
        {"conflict", false, "conflict", ErrorKind::api, 409,
         R"(kubernetes error: Apply failed with 1 conflict: conflict with "kubectl": .data.a (Conflict, 409))"},
        {"invalid", false, "invalid", ErrorKind::api, 422, "kubernetes error: the patch test failed (Invalid, 422)"},
        {"not a Status", false, "proxy", ErrorKind::api, 502,
         "kubernetes error: the server answered 502: <html>Bad Gateway</html> (Unknown, 502)"},
        // Bodies of the wrong shape are shown as text, never read as what they are not (a kind
        // of another type once threw, and the exception ended the watch it came to).
        {"a kind that is not text", false, "oddkind", ErrorKind::api, 503,
         R"(kubernetes error: the server answered 503: {"kind":5,"message":"busy"} (ServiceUnavailable, 503))"},
        {"a Status of the wrong types", false, "oddstatus", ErrorKind::api, 500,
         "kubernetes error: the server answered 500: {"},
        {"empty error body", false, "other", ErrorKind::api, 500,
         "kubernetes error: the server answered 500 (InternalError, 500)"},
        {"body not JSON", false, "notjson", ErrorKind::decode, 0,
         "kubernetes error: the server answered 200 with a body that is not JSON"},
        {"wrong shape", false, "wrongshape", ErrorKind::decode, 0, "kubernetes error: cannot decode ConfigMap: "},
        {"no server", true, "x", ErrorKind::transport, 0, "kubernetes error: http connect 127.0.0.1:"},
    };
    auto errors = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::expected<ConfigMap, Error>>> {
        std::vector<std::expected<ConfigMap, Error>> out;
        for (const auto& c : cases) {
            // The URL differs between cases, so each case makes its own client.
            Config cfg{.server = c.use_closed_port ? "http://127.0.0.1:" + std::to_string(closed_port) : server.url()};
            Api<ConfigMap> cms(make_client(ex, cfg), "ns");
            out.push_back(co_await cms.get(c.op));
        }
        co_return out;
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(errors[i].has_value());
        const auto& e = errors[i].error();
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.code(), c.code);
        // Cuts the actual text to the length of the expected one before comparing; the whole text
        // is printed on failure.
        EXPECT_EQ(e.text().substr(0, std::string(c.text).size()), c.text) << e.text();
    }
    // These indexes follow the order of `cases`. Cases 1 and 2 both have code 409, and only the
    // reason tells "already exists" from "conflict".
    EXPECT_TRUE(errors[0].error().is_not_found());
    EXPECT_TRUE(errors[1].error().is_already_exists());
    EXPECT_FALSE(errors[1].error().is_conflict());
    EXPECT_TRUE(errors[2].error().is_conflict());
    EXPECT_TRUE(errors[3].error().is_invalid());

    // Optional get: 404 is absent, every other failure stays an error.
    auto opt = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<bool, int>> {
        Api<ConfigMap> cms(make_client(ex, plain(server)), "ns");
        auto missing = co_await cms.get_opt("missing");
        auto conflict = co_await cms.get_opt("conflict");
        // A 0 in the second place would mean that the 409 was taken for a success.
        co_return std::pair{missing && !*missing, conflict ? 0 : conflict.error().code()};
    });
    EXPECT_TRUE(opt.first);
    EXPECT_EQ(opt.second, 409);
}

// Incomplete calls must fail in the client with a config error, before anything is sent. The
// handler would answer 200 to everything, so a request that slipped through would show up in the
// server's record.
TEST(KubeClient, RefusesWritesWithoutNameOrNamespace) {
    FakeServer server([](const FakeRequest&) { return FakeReply::json(200, "{}"); });
    auto texts = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        auto client = make_client(ex, plain(server));
        // An empty namespace and Api::all are both used on a single object below, and both must
        // give the same message.
        Api<Secret> no_ns(client, "");
        Api<Secret> secrets(client, "ns");
        std::vector<std::string> out;
        auto a = co_await secrets.get("");
        out.push_back(a ? "" : a.error().text());
        auto b = co_await no_ns.get("x");
        out.push_back(b ? "" : b.error().text());
        auto c = co_await Api<Secret>::all(client).apply_status("x", json::object(), "m");
        out.push_back(c ? "" : c.error().text());
        co_return out;
    });
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "kubernetes configuration: an object name is required for secrets",
                         "kubernetes configuration: a namespace is required for secrets \"x\"",
                         "kubernetes configuration: a namespace is required for secrets \"x\"",
                     }));
    EXPECT_TRUE(server.requests().empty());
}

// The discarding writes send exactly what the parsing ones send, accept an answer that would not
// even parse, and still turn error answers and missing names into Errors.
TEST(KubeClient, DiscardingWritesSendTheSameRequestsAndSkipTheAnswer) {
    // Successful writes get a body that is not JSON, so a method that tried to parse it would
    // fail. Errors carry a real Status, because those bodies must still be read.
    FakeServer server([](const FakeRequest& r) {
        // Both endings are needed: a status write goes to a path ending in /missing/status.
        if (r.path.ends_with("/missing") || r.path.ends_with("/missing/status"))
            return FakeReply::json(404, not_found_body);
        return FakeReply::json(r.method == "POST" ? 201 : 200, "not json at all");
    });
    auto outcomes = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        auto client = make_client(ex, plain(server));
        DynamicApi cms(client, ConfigMap::resource(), "tenant");
        const json object = {{"apiVersion", "v1"},
                             {"kind", "ConfigMap"},
                             {"metadata", {{"name", "demo"}, {"managedFields", json::array({{{"manager", "x"}}})}}}};
        const json status_doc = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"status", {{"x", 1}}}};
        std::vector<std::string> out;
        // Generic, because the discarding and the parsing calls return different result types.
        auto text = [](const auto& r) { return r ? std::string("ok") : r.error().text(); };
        out.push_back(text(co_await cms.create_discard(object)));
        out.push_back(text(co_await cms.apply_discard("demo", object, "m")));
        out.push_back(text(co_await cms.apply_status_discard("demo", status_doc, "m")));
        out.push_back(text(co_await cms.apply("demo", object, "m")));  // the parsing form refuses it
        auto missing = co_await cms.apply_discard("missing", object, "m");
        out.push_back(missing ? "ok" : (missing.error().is_not_found() ? "not found" : missing.error().text()));
        auto missing_status = co_await cms.apply_status_discard("missing", status_doc, "m");
        out.push_back(missing_status ? "ok" : (missing_status.error().is_not_found() ? "not found" : "other"));
        // An empty name is refused before sending, so this seventh call leaves no request behind
        // and six are expected below.
        out.push_back(text(co_await cms.apply_discard("", object, "m")));
        co_return out;
    });
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            "ok", "ok", "ok",
                            "kubernetes error: the server answered 200 with a body that is not JSON",
                            "not found", "not found",
                            "kubernetes configuration: an object name is required for configmaps"}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/v1/namespaces/tenant/configmaps");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[1].target, "/api/v1/namespaces/tenant/configmaps/demo?fieldManager=m&force=true");
    // The managedFields of `object` are gone here: the discarding apply strips them just as the
    // parsing one does.
    EXPECT_EQ(reqs[1].body, R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"demo"}})");
    EXPECT_EQ(reqs[1].header("content-type"), "application/apply-patch+yaml");
    EXPECT_EQ(reqs[2].target, "/api/v1/namespaces/tenant/configmaps/demo/status?fieldManager=m&force=true");
    EXPECT_EQ(reqs[2].body, R"({"apiVersion":"v1","kind":"ConfigMap","status":{"x":1}})");
    // The discarding apply and the parsing one send the same request.
    EXPECT_EQ(reqs[3].target, reqs[1].target);
    EXPECT_EQ(reqs[3].body, reqs[1].body);
}

// The hook must report the operation and the HTTP code as it was on the wire. get_opt on a missing
// object succeeds for its caller, yet it is recorded as "get GET 404".
TEST(KubeClient, RequestHookSeesVerbAndCode) {
    FakeServer server([](const FakeRequest& r) {
        if (r.path.ends_with("/missing")) return FakeReply::json(404, not_found_body);
        return FakeReply::json(200, R"({"metadata":{"name":"a"}})");
    });
    // Declared outside the coroutine because the hook keeps a reference to it, and it is read
    // after the coroutine has ended.
    std::vector<std::string> records;
    run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        ClientOptions opts;
        opts.on_request = [&](const RequestRecord& r) {
            // Verb and method are both recorded since they differ: apply goes out as PATCH.
            records.push_back(std::string(r.verb) + " " + std::string(r.method) + " " + std::to_string(r.code));
        };
        Api<Secret> secrets(make_client(ex, plain(server), opts), "ns");
        Secret s;
        s.metadata.name = "a";
        (void)co_await secrets.get("a");
        (void)co_await secrets.get_opt("missing");
        (void)co_await secrets.apply("a", s, "m");
        (void)co_await secrets.remove("a");
    });
    EXPECT_EQ(records, (std::vector<std::string>{"get GET 200", "get GET 404", "apply PATCH 200", "delete DELETE 200"}));
}

// --- watch ----------------------------------------------------------------------------------

TEST(KubeWatch, EventsAcrossChunkBoundaries) {
    // The whole stream is queued and finished before the watch starts, so where the chunks are cut
    // does not depend on timing.
    auto queue = std::make_shared<ChunkQueue>();
    FakeServer server([queue](const FakeRequest&) {
        FakeReply reply{200, {{"Content-Type", "application/json"}}, ""};
        reply.stream = queue;
        return reply;
    });
    // Events split inside strings and values, two in one chunk, braces inside strings.
    queue->push(R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"name":"a","resourceVersion":"11"},"data":{"k":"}{\")");
    // The chunk before ends right after an escaped quote, so the quote that opens this one closes
    // the string, and k reads as a closing brace, an opening brace and a quote. This chunk ends
    // inside the key "type" of the third event.
    queue->push(R"("}}})" "\n" R"({"type":"MODIFIED","object":{"metadata":{"name":"a","resourceVersion":"12"}}})" "\n" R"({"ty)");
    queue->push(R"(pe":"BOOKMARK","object":{"kind":"ConfigMap","metadata":{"resourceVersion":"13"}}})" "\n");
    queue->push(R"({"type":"DELETED","object":{"metadata":{"name":"a","resourceVersion":"14"}}})" "\n");
    // Has no line end after it, and must still be delivered before the end of the stream.
    queue->push(R"({"type":"ERROR","object":{"kind":"Status","status":"Failure","message":"internal","reason":"InternalError","code":500}})");
    queue->finish();

    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        Api<ConfigMap> cms(make_client(ex, plain(server)), "ns");
        std::vector<std::string> out;
        auto w = co_await cms.watch(WatchParams().from("10"));
        if (!w) {
            out.push_back(w.error().text());
            co_return out;
        }
        for (;;) {
            // next() has three outcomes: an error, a success holding nothing for the end of the
            // stream, and an event.
            auto ev = co_await w->next();
            if (!ev) {
                out.push_back("error " + ev.error().text());
                break;
            }
            if (!*ev) {
                out.push_back("end");
                break;
            }
            const auto& e = **ev;
            std::string line(watch_event_type_name(e.type));
            // An error event carries its details in `status`; the others carry an object. A code
            // 500 like this one arrives as an event, while a 410 in the stream is returned as an
            // Error, which GoneIsItsOwnError checks.
            if (e.type == WatchEventType::error)
                line += " " + e.status->reason.value_or("");
            else
                line += " " + e.object.metadata.resource_version.value_or("");
            if (e.type == WatchEventType::added) line += " " + e.object.data->at("k");
            out.push_back(line);
        }
        co_return out;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"ADDED 11 }{\"", "MODIFIED 12", "BOOKMARK 13", "DELETED 14",
                                               "ERROR InternalError", "end"}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Only the version was given; bookmarks and the timeout of 290 seconds are what the client
    // adds by itself.
    EXPECT_EQ(reqs[0].target,
              "/api/v1/namespaces/ns/configmaps?watch=true&resourceVersion=10&allowWatchBookmarks=true&timeoutSeconds=290");
}

// Long strings are skipped by the word: quotes, backslashes and braces inside them, escapes cut
// by a chunk boundary at every place of one event, and bytes outside ASCII.
TEST(KubeWatch, LongStringsCutAnywhere) {
    // The accented letter takes two bytes in UTF-8, and dump() leaves them unescaped, so one of
    // the cuts falls between them.
    const std::string value = "a long value {with} \"quotes\", \\back\\slashes\\\", caf\u00e9 and ] [ end";
    // dump() returns the value with its quotes. The first one is dropped by substr(1) because the
    // text before it already ends in a quote, and the closing one is kept.
    const std::string event = R"({"type":"ADDED","object":{"metadata":{"name":"a"},"data":{"k":")" +
                              nlohmann::json(value).dump().substr(1, std::string::npos) + "}}}\n";
    auto queue = std::make_shared<ChunkQueue>();
    FakeServer server([queue](const FakeRequest&) {
        FakeReply reply{200, {{"Content-Type", "application/json"}}, ""};
        reply.stream = queue;
        return reply;
    });
    // Cuts from 1 to size - 1 leave neither piece empty. Each cut adds one whole event to the same
    // stream, so the parser must also start afresh after every event.
    const std::size_t cuts = event.size() - 1;
    for (std::size_t cut = 1; cut <= cuts; ++cut) {
        queue->push(event.substr(0, cut));
        queue->push(event.substr(cut));
    }
    queue->finish();
    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        Api<ConfigMap> cms(make_client(ex, plain(server)), "ns");
        std::vector<std::string> out;
        auto w = co_await cms.watch(WatchParams().from("10"));
        // Returns an empty list, which cannot equal the expected one, so a watch that fails to
        // open fails the test.
        if (!w) co_return out;
        for (;;) {
            auto ev = co_await w->next();
            // An error and the end both stop the loop. An early error is still noticed, because
            // fewer than `cuts` values are then returned.
            if (!ev || !*ev) break;
            out.push_back((**ev).object.data->at("k"));
        }
        co_return out;
    });
    EXPECT_EQ(seen, std::vector<std::string>(cuts, value));
}

// Servers write one event per line; events written over several lines, two on a line, CRLF line
// ends, a line end between tokens and no line ends at all are read the same, cut anywhere.
TEST(KubeWatch, EventsFramedAnyWay) {
    // In a raw string \n stays as two characters, a JSON escape and not a line end. The brace
    // after it sits inside the string and must not close an event.
    const std::string a = R"({"type":"ADDED","object":{"metadata":{"name":"a"},"data":{"k":"x\ny}"}}})";
    const std::string b = R"({"type":"MODIFIED","object":{"metadata":{"name":"b"}}})";
    const std::string pretty =
        "{\n  \"type\": \"ADDED\",\n  \"object\": {\n    \"metadata\": {\"name\": \"p\"}\n  }\n}";
    // Not a raw string, so this \n is a real line end between two tokens of one event.
    const std::string split = "{\"type\":\"ADDED\",\n\"object\":{\"metadata\":{\"name\":\"c\"}}}";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"one per line", a + "\n" + b + "\n", {"a", "b"}},
        {"two on a line", a + b + "\n", {"a", "b"}},
        {"crlf", a + "\r\n" + b + "\r\n", {"a", "b"}},
        {"no line ends", a + b, {"a", "b"}},
        {"over several lines", pretty + "\n" + a + "\n", {"p", "a"}},
        {"line end between tokens", split + "\n" + b + "\n", {"c", "b"}},
    };
    // Guards the deque, since handlers may run at the same time as each other.
    std::mutex mutex;
    std::deque<std::shared_ptr<ChunkQueue>> queues;
    for (const auto& c : cases)
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            auto q = std::make_shared<ChunkQueue>();
            q->push(c.text.substr(0, cut));
            q->push(c.text.substr(cut));
            q->finish();
            queues.push_back(q);
        }
    FakeServer server([&](const FakeRequest&) {
        FakeReply reply{200, {{"Content-Type", "application/json"}}, ""};
        std::lock_guard lock(mutex);
        // Streams are given out by order of arrival, so the client must open its watches in the
        // order in which the queues were filled, one request for each.
        reply.stream = queues.front();
        queues.pop_front();
        return reply;
    });
    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::vector<std::string>>> {
        Api<ConfigMap> cms(make_client(ex, plain(server)), "ns");
        std::vector<std::vector<std::string>> out;
        // The same nested loops as above; changing one of them alone would pair streams with the
        // wrong cases.
        for (const auto& c : cases)
            for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
                // The row is added before the watch is opened, so a failed watch still takes its
                // place and later rows keep their index. The reference holds only until the next
                // emplace_back, which comes in the next round.
                auto& names = out.emplace_back();
                auto w = co_await cms.watch(WatchParams().from("1"));
                if (!w) {
                    names.push_back(w.error().text());
                    continue;
                }
                for (;;) {
                    auto ev = co_await w->next();
                    // An error leaves a line in the row, so it cannot pass for a clean end after
                    // the right names.
                    if (!ev) names.push_back("error " + ev.error().text());
                    if (!ev || !*ev) break;
                    names.push_back((**ev).object.metadata.name.value_or("?"));
                }
            }
        co_return out;
    });
    // Runs on across all cases and is advanced by the inner loop, in step with the rows of `seen`.
    std::size_t i = 0;
    for (const auto& c : cases)
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut, ++i) {
            SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
            // Stops the test if rows are missing, before seen[i] would read past the end.
            ASSERT_LT(i, seen.size());
            EXPECT_EQ(seen[i], c.names);
        }
}

// An event that ends no line is handed over as soon as its last brace is in, not held back until
// more text comes.
TEST(KubeWatch, AnEventWithoutALineEndIsNotHeldBack) {
    // Unlike in the tests above, the queue is not finished here: the stream stays open while the
    // first event is awaited.
    auto queue = std::make_shared<ChunkQueue>();
    queue->push(R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})");
    FakeServer server([queue](const FakeRequest&) {
        FakeReply reply{200, {{"Content-Type", "application/json"}}, ""};
        reply.stream = queue;
        return reply;
    });
    auto seen = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        Api<ConfigMap> cms(make_client(ex, plain(server)), "ns");
        std::vector<std::string> out;
        // The idle limit makes a held-back event show up as a timeout error in the result instead
        // of a test that hangs.
        auto w = co_await cms.watch(WatchParams().from("1").idle(5s));
        if (!w) co_return out;
        auto first = co_await w->next();
        out.push_back(first ? (*first ? (**first).object.metadata.name.value_or("?") : "end") : first.error().text());
        // Ended only after the first event was read, so the end of the stream cannot be what
        // released that event. The next call must then report a clean end.
        queue->finish();
        auto second = co_await w->next();
        out.push_back(second ? (*second ? "more" : "end") : second.error().text());
        co_return out;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "end"}));
}

// Code 410 can come in two ways, as the answer to the watch request or as an ERROR event in a
// stream that opened well. Both must give an Error for which is_gone() holds, whether the reason
// says Gone or Expired.
TEST(KubeWatch, GoneIsItsOwnError) {
    auto expired = std::make_shared<ChunkQueue>();
    // The delimiter j is needed because the message ends in a parenthesis followed by a quote,
    // which would close a plain raw string.
    expired->push(R"j({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)j"
                  R"j("message":"too old resource version: 5 (9)","reason":"Expired","code":410}})j" "\n");
    expired->finish();
    FakeServer server([expired](const FakeRequest& r) {
        // The "&" belongs to the match: without it, version 1 would also match 10 or 15.
        if (r.query.find("resourceVersion=1&") != std::string::npos)
            return FakeReply::json(410, R"({"kind":"Status","status":"Failure","message":"too old","reason":"Gone","code":410})");
        FakeReply reply{200, {}, ""};
        reply.stream = expired;
        return reply;
    });
    auto errors = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Error>> {
        Api<Deployment> deployments(make_client(ex, plain(server)), "ns");
        std::vector<Error> out;
        // Version 1 fails on opening, so there is no stream to read; version 5 opens, and its
        // first event is the failure.
        auto direct = co_await deployments.watch(WatchParams().from("1"));
        if (!direct) out.push_back(direct.error());
        auto streamed = co_await deployments.watch(WatchParams().from("5"));
        if (streamed) {
            auto ev = co_await streamed->next();
            if (!ev) out.push_back(ev.error());
        }
        co_return out;
    });
    // Each attempt adds an error only if it failed where it should, so a count of two is needed
    // before the indexes below are used.
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& e : errors) {
        EXPECT_TRUE(e.is_gone()) << e.text();
        EXPECT_EQ(e.code(), 410);
    }
    EXPECT_EQ(errors[0].text(), "kubernetes error: too old (Gone, 410)");
    EXPECT_EQ(errors[1].text(), "kubernetes error: too old resource version: 5 (9) (Expired, 410)");
}

// Five ways for a stream to go wrong, each required to end in an Error of the right kind. Trouble
// with the connection is transport; trouble with what was received is decode.
TEST(KubeWatch, SilentCutAndMalformedStreams) {
    // Nothing is pushed and it is not finished until the end of the test, so only the idle limit
    // can end the wait.
    auto silent = std::make_shared<ChunkQueue>();
    auto cut = std::make_shared<ChunkQueue>();
    cut->push(R"({"type":"ADDED","object":{"metadata":{"na)");
    // Breaks the stream off in the middle of an event. `truncated` also stops inside an event but
    // is finished normally, so the first is a transport error and the second a decode error.
    cut->cut();
    auto junk = std::make_shared<ChunkQueue>();
    // Valid JSON, but an array where an event object is expected.
    junk->push("[1,2]\n");
    junk->finish();
    auto truncated = std::make_shared<ChunkQueue>();
    truncated->push(R"({"type":"ADDED","obj)");
    truncated->finish();
    auto huge = std::make_shared<ChunkQueue>();
    // 4096 characters against a limit of 1024, and the event is never completed. The size has to
    // be checked while the event is still being gathered, or the watch would only time out.
    huge->push(R"({"type":"ADDED","object":{"metadata":{"name":")" + std::string(4096, 'x'));
    FakeServer server([&](const FakeRequest& r) {
        FakeReply reply{200, {}, ""};
        // The label selector of the watch ends up in the query and serves here to choose the
        // stream. The names must not contain one another, since each test is a substring search
        // and a later match would replace an earlier one.
        if (r.query.find("silent") != std::string::npos) reply.stream = silent;
        if (r.query.find("cut") != std::string::npos) reply.stream = cut;
        if (r.query.find("junk") != std::string::npos) reply.stream = junk;
        if (r.query.find("truncated") != std::string::npos) reply.stream = truncated;
        if (r.query.find("huge") != std::string::npos) reply.stream = huge;
        return reply;
    });
    struct Case {
        const char* selector;
        ErrorKind kind;
        const char* text_part;
    };
    const Case cases[] = {
        {"silent", ErrorKind::transport, "timed out"},
        {"cut", ErrorKind::transport, "read_body"},
        {"junk", ErrorKind::decode, "something other than JSON objects"},
        {"truncated", ErrorKind::decode, "ended inside an event"},
        {"huge", ErrorKind::decode, "larger than 1024 bytes"},
    };
    auto errors = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::optional<Error>>> {
        ClientOptions opts;
        opts.watch_event_limit = 1024;
        Api<ConfigMap> cms(make_client(ex, plain(server), opts), "ns");
        std::vector<std::optional<Error>> out;
        for (const auto& c : cases) {
            // The same short limit applies to all five, but only "silent" is meant to reach it.
            auto w = co_await cms.watch(WatchParams().labels(c.selector).idle(300ms));
            if (!w) {
                out.push_back(w.error());
                continue;
            }
            auto ev = co_await w->next();
            // An event or a clean end is stored as nullopt, which the check below reports as a
            // missing error.
            out.push_back(ev ? std::nullopt : std::optional<Error>(ev.error()));
        }
        co_return out;
    });
    // Ends the two streams that are still open before the server is destroyed.
    silent->finish();
    huge->finish();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].selector);
        ASSERT_TRUE(errors[i].has_value());
        EXPECT_EQ(errors[i]->kind, cases[i].kind) << errors[i]->text();
        EXPECT_NE(errors[i]->text().find(cases[i].text_part), std::string::npos) << errors[i]->text();
    }
}

// --- over TLS, with the settings a kubeconfig or the cluster gives ---------------------------

class TempDir {
public:
    // The process id keeps test processes running at the same time apart, and the counter does so
    // for several directories in one process.
    TempDir() {
        path_ = fs::temp_directory_path() / ("kube-client-test-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
        fs::create_directories(path_);
    }
    // Removes everything inside too, so paths returned by write() are good only while this object
    // lives.
    ~TempDir() { fs::remove_all(path_); }
    // The stream is a temporary and closes at the end of its statement, so the text is in the file
    // before the path is returned. An existing file is replaced, which the token rotation test
    // relies on.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name) << text;
        return (path_ / name).string();
    }
    std::string path() const { return path_.string(); }

private:
    static inline int n_ = 0;
    fs::path path_;
};

struct Pki {
    http::testing::Pem ca = http::testing::make_ca("cluster ca");
    http::testing::Pem server = http::testing::issue_cert(ca, "apiserver", {"localhost"}, {"127.0.0.1"});
    http::testing::Pem client = http::testing::issue_cert(ca, "system:operator", {}, {}, true);
};

// Echoes who the server thinks is calling: the authorization header and the common name of the
// client certificate, either of which may be empty. They travel as Secret data, which is base64 in
// JSON.
FakeReply who_am_i(const FakeRequest& r) {
    json body = {{"kind", "Secret"},
                 {"metadata", {{"name", "who"}}},
                 {"data", {{"auth", base64_encode(r.header("authorization"))}, {"cn", base64_encode(r.client_cert_cn)}}}};
    return FakeReply::json(200, body.dump());
}

// Returns one line per request, "authorization|common name" or the error text. `between` runs
// before each request with its index, counted from 0. All requests share one client, so what it
// remembers from one to the next is tested too. If the client cannot be made, there is a single
// line.
std::vector<std::string> ask(const Config& cfg, int times = 1, std::function<void(int)> between = {}) {
    return run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto client = Client::create(ex, cfg);
        if (!client) {
            out.push_back(client.error().text());
            co_return out;
        }
        Api<Secret> secrets(*client, "ns");
        for (int i = 0; i < times; ++i) {
            if (between) between(i);
            auto s = co_await secrets.get("who");
            out.push_back(s ? s->data->at("auth") + "|" + s->data->at("cn") : s.error().text());
        }
        co_return out;
    });
}

// Writes real kubeconfig text, loads it and connects, so parsing, base64 and TLS are tested
// together. The server's echo shows which credentials actually arrived.
TEST(KubeClientTls, KubeconfigVariants) {
    Pki pki;
    FakeServer server(who_am_i, {.tls = pki.server});
    // Given a CA for clients, this server can check their certificates; the other one is used for
    // tokens.
    FakeServer mutual(who_am_i, {.tls = pki.server, .client_ca_pem = pki.ca.cert});
    TempDir dir;
    auto cert_file = dir.write("client.crt", pki.client.cert);
    auto key_file = dir.write("client.key", pki.client.key);
    // Rewrites the same file on every call, so the result has to be loaded before the next call.
    // `user` is pasted in as it is: it needs four spaces of indent and a final line end, because
    // "contexts:" follows directly.
    auto kubeconfig = [&](const std::string& server_url, const std::string& user) {
        return dir.write("config", "clusters:\n- name: c\n  cluster:\n    server: " + server_url +
                                       "\n    certificate-authority-data: " + base64_encode(pki.ca.cert) +
                                       "\nusers:\n- name: u\n  user:\n" + user +
                                       "contexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n");
    };
    struct Case {
        const char* name;
        std::string server;
        std::string user;
        const char* want;
    };
    const Case cases[] = {
        {"token over https with a CA", server.url(), "    token: abc\n", "Bearer abc|"},
        {"client certificate data", mutual.url(),
         "    client-certificate-data: " + base64_encode(pki.client.cert) + "\n    client-key-data: " +
             base64_encode(pki.client.key) + "\n",
         "|system:operator"},
        {"client certificate files", mutual.url(),
         "    client-certificate: " + cert_file + "\n    client-key: " + key_file + "\n", "|system:operator"},
        {"wrong CA fails verification", server.url(), "    token: abc\n", "certificate verify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = load_kubeconfig({kubeconfig(c.server, c.user)});
        ASSERT_TRUE(cfg) << cfg.error().text();
        // The CA is swapped after loading, and the row is found by its name, so the two strings
        // must stay the same. With another CA the server's certificate can no longer be verified.
        if (std::string(c.name) == "wrong CA fails verification") cfg->tls.ca_pem = http::testing::make_ca("other").cert;
        auto got = ask(*cfg);
        ASSERT_EQ(got.size(), 1u);
        // A substring check, since the text of a TLS failure has more around it. An echo of
        // "Bearer abc|" also shows that no client certificate was sent.
        EXPECT_NE(got[0].find(c.want), std::string::npos) << got[0];
    }
}

TEST(KubeClientTls, InClusterWithRotatingToken) {
    Pki pki;
    FakeServer server(who_am_i, {.tls = pki.server});
    TempDir sa;
    // The line end must not reach the header: "Bearer first-token" is expected without it.
    auto token = sa.write("token", "first-token\n");
    sa.write("ca.crt", pki.ca.cert);
    sa.write("namespace", "tenant");
    Environment env;
    // KUBECONFIG and HOME come back unset, so load_config can only take the in-cluster branch,
    // whatever the machine running the test has set.
    env.getenv = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "KUBERNETES_SERVICE_HOST") return "127.0.0.1";
        if (name == "KUBERNETES_SERVICE_PORT") return std::to_string(server.port());
        return std::nullopt;
    };
    env.service_account_dir = sa.path();
    auto cfg = load_config({}, env);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->default_namespace, "tenant");
    // Three requests on one client. The file is replaced before the one with index 2, so the first
    // two must carry the old token and the third the new one, without making a new client.
    auto got = ask(*cfg, 3, [&](int i) {
        if (i != 2) return;
        // Rotation replaces the file; its time moves on (set it, so a coarse clock cannot hide it).
        auto before = fs::last_write_time(token);
        sa.write("token", "second-token\n");
        fs::last_write_time(token, before + std::chrono::seconds(2));
    });
    EXPECT_EQ(got, (std::vector<std::string>{"Bearer first-token|", "Bearer first-token|", "Bearer second-token|"}));
}

}  // namespace
}  // namespace kube
