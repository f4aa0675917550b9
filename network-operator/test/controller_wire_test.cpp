// The apply sequence, the status writes and the credential readers over the wire, against the
// local API server: which requests go out, in which order, and what the cluster holds after.
#include "network_operator/controller.hpp"

#include <algorithm>
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixtures.hpp"
#include "kube/runtime/api_source.hpp"
#include "kube/runtime/controller.hpp"
#include "log/log.hpp"
#include "network_operator/resources/deployment.hpp"
#include "wire_fixture.hpp"

namespace network_operator {
namespace {

using nlohmann::json;
using testing::network;
using testing::WireTest;

// Sixty characters in the bcrypt layout, so it passes the check that a credential can travel
// through an override unchanged, and it is distinctive enough to search for in the ConfigMap text.
const std::string HASH = "$2b$04$wLdQQz9a5bN8YAMkNmSOXONW1Lq9Z9aNl1VSJxULp1AnwscADUWeS";
// The paths are collections inside the tenant namespace. A test appends a slash and a name to
// address one object, and uses the bare collection when it expects or sends a POST.
const std::string NS = "/api/v1/namespaces/tenant";
const std::string APPS = "/apis/apps/v1/namespaces/tenant";
const std::string CERTS = "/apis/cert-manager.io/v1/namespaces/tenant/certificates";
const std::string ROUTES = "/apis/route.openshift.io/v1/namespaces/tenant/routes";
const std::string NETWORKS = "/apis/irc.hosting.dev/v1alpha1/namespaces/tenant/ergonetworks";

class ApplySequence : public WireTest {};

// The network asks for TLS, a route and an oper, so both optional applies and one credential read
// take part. The first pass finds no claim and creates it; the second runs against the cluster the
// first one left behind.
TEST_F(ApplySequence, NewNetworkInOrderThenTheSameWithoutTheCreate) {
    secret("demo-oper", {{"password-hash", HASH}});
    auto net = stored(network("demo").with_tls().with_route().with_oper("demo-oper"));
    logging::Capture capture;
    auto action = run(reconcile(net, ctx()));
    ASSERT_TRUE(action) << action.error().text();
    EXPECT_EQ(action->requeue_after(), std::chrono::milliseconds(std::chrono::seconds(300)));

    // The order carries meaning. The credential is read first, so a bad one stops the pass before
    // anything is written. The claim is looked up and created rather than patched. The status
    // comes last, because it reports on the steps before it.
    const std::vector<std::string> first{
        "GET " + NS + "/secrets/demo-oper",
        "GET " + NS + "/persistentvolumeclaims/demo-data",
        "POST " + NS + "/persistentvolumeclaims",
        "PATCH " + CERTS + "/demo-tls",
        "PATCH " + NS + "/configmaps/demo-config",
        "PATCH " + APPS + "/deployments/demo",
        "PATCH " + NS + "/services/demo",
        "PATCH " + ROUTES + "/demo",
        "PATCH " + NETWORKS + "/demo/status",
    };
    // Comparing the whole list catches an extra or missing request as well as a wrong order.
    EXPECT_EQ(request_lines(), first);
    // Server-side apply is recognised by its content type, needs a field manager in the query, and
    // takes over fields owned by another manager when force is given.
    for (const auto& r : api().requests()) {
        if (r["method"] != "PATCH") continue;
        EXPECT_EQ(r["contentType"], "application/apply-patch+yaml") << r["path"];
        // Searching the dumped query avoids depending on how the server stores parameters.
        EXPECT_NE(r["query"].dump().find("network-operator"), std::string::npos) << r["query"];
        EXPECT_NE(r["query"].dump().find("force"), std::string::npos) << r["query"];
    }
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"reconciling", "created pvc", "applied certificate", "applied configmap",
                                        "applied deployment", "applied service", "applied route", "reconciled"}));
    // A log line is of use only if it can be traced to its network, so some field of each event
    // must hold the network's name.
    for (const auto& e : capture.events()) {
        EXPECT_EQ(e.level, logging::Level::info);
        EXPECT_TRUE(std::ranges::any_of(e.fields, [](const auto& f) { return f.second == "demo"; })) << e.message;
    }
    // The opening event carries exactly two fields, and the namespace is the second one.
    EXPECT_EQ(capture.events().front().fields.size(), 2u);
    EXPECT_EQ(capture.events().front().fields[1].second, "tenant");

    // The status is read back from the stored object, which shows that the server accepted the
    // patch and not just that it was sent.
    auto status = api().get(NETWORKS + "/demo").body["status"];
    ASSERT_EQ(status["conditions"].size(), 1u);
    EXPECT_EQ(status["conditions"][0]["type"], "Ready");
    EXPECT_EQ(status["conditions"][0]["status"], "True");
    EXPECT_EQ(status["conditions"][0]["reason"], "Reconciled");
    EXPECT_EQ(status["conditions"][0]["message"], "all resources applied");
    EXPECT_EQ(status["observedGeneration"], 1);
    // The secret went to the Deployment by reference and nowhere else.
    auto cm = api().get(NS + "/configmaps/demo-config").body;
    // The ConfigMap is readable by more people than a Secret usually is, so the hash must not
    // appear anywhere in the generated file.
    EXPECT_EQ(cm["data"]["ircd.yaml"].get<std::string>().find(HASH), std::string::npos);
    auto env = api().get(APPS + "/deployments/demo").body["spec"]["template"]["spec"]["containers"][0]["env"];
    // The container gets a pointer to the Secret's key, which the kubelet resolves when the
    // container starts. The Deployment object itself therefore never holds the hash.
    EXPECT_EQ(env[0]["valueFrom"]["secretKeyRef"], json::parse(R"({"name": "demo-oper", "key": "password-hash"})"));

    // Both records are emptied so that the second pass is judged alone.
    api().clear_requests();
    capture.clear();
    ASSERT_TRUE(run(reconcile(net, ctx())));
    auto second = first;
    // Index 2 is the POST of the claim. The GET before it now finds the claim, so eight of the
    // nine requests remain and the applies are repeated even though nothing changed.
    second.erase(second.begin() + 2);
    EXPECT_EQ(request_lines(), second);
    EXPECT_EQ(std::ranges::count(capture.messages(), std::string("created pvc")), 0);
}

// Leaving out oper, TLS and route must remove their requests entirely: six remain of the nine that
// the network in the previous test needs.
TEST_F(ApplySequence, PlainNetworkNeedsNoSecretCertificateOrRoute) {
    auto net = stored(network("plain"));
    logging::Capture capture;
    ASSERT_TRUE(run(reconcile(net, ctx())));
    EXPECT_EQ(request_lines(), (std::vector<std::string>{
                                   "GET " + NS + "/persistentvolumeclaims/plain-data",
                                   "POST " + NS + "/persistentvolumeclaims",
                                   "PATCH " + NS + "/configmaps/plain-config",
                                   "PATCH " + APPS + "/deployments/plain",
                                   "PATCH " + NS + "/services/plain",
                                   "PATCH " + NETWORKS + "/plain/status",
                               }));
    auto pvc = api().get(NS + "/persistentvolumeclaims/plain-data").body;
    // No storage size was set on the network, so this is the default.
    EXPECT_EQ(pvc["spec"]["resources"]["requests"]["storage"], "1Gi");
    // Without an owner reference the garbage collector leaves the claim in place when the network
    // is deleted, and the database on it survives. The Service below does name its owner and goes
    // away with it.
    EXPECT_FALSE(pvc["metadata"].contains("ownerReferences"));
    auto svc = api().get(NS + "/services/plain").body;
    EXPECT_EQ(svc["metadata"]["ownerReferences"][0]["uid"], net->metadata.uid.value());
}

// The claim exists with 7Gi while the network asks for 20Gi. The operator looks the claim up by
// name and, having found it, neither resizes nor replaces it.
TEST_F(ApplySequence, AnExistingClaimOfAnotherSizeIsLeftAlone) {
    // Objects the test creates through api() do not show up in request_lines(), which is why the
    // check below can demand that no POST is listed at all.
    api().create(NS + "/persistentvolumeclaims",
                 json::parse(R"({"apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": "demo-data"},
                     "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "7Gi"}}}})"));
    auto before = api().get(NS + "/persistentvolumeclaims/demo-data").body;
    auto net = stored(network("demo").with_storage("20Gi"));
    logging::Capture capture;
    ASSERT_TRUE(run(reconcile(net, ctx())));
    for (const auto& line : request_lines()) EXPECT_EQ(line.find("POST"), std::string::npos) << line;
    EXPECT_EQ(std::ranges::count(capture.messages(), std::string("created pvc")), 0);
    // The comparison covers the complete object, metadata included, so even a write that left the
    // size alone would be noticed if it changed the metadata.
    EXPECT_EQ(api().get(NS + "/persistentvolumeclaims/demo-data").body, before);
}

// The credential read ends the pass, so the network gets no claim, configuration or Deployment.
// What remains is the failed GET and the status write that reports it.
TEST_F(ApplySequence, AMissingNamedSecretFailsBeforeTheClaimLookup) {
    auto net = stored(network("demo").with_oauth2("absent-oauth"));
    auto result = run(reconcile(net, ctx()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::Kube);
    EXPECT_NE(result.error().text().find("not found"), std::string::npos) << result.error().text();
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET " + NS + "/secrets/absent-oauth",
                                                         "PATCH " + NETWORKS + "/demo/status"}));
    auto cond = api().get(NETWORKS + "/demo").body["status"]["conditions"][0];
    EXPECT_EQ(cond["status"], "False");
    EXPECT_EQ(cond["reason"], "Error");
    // The condition repeats the returned error word for word, so whoever reads the object sees the
    // same text as the caller.
    EXPECT_EQ(cond["message"], result.error().text());
}

// A double quote would end the quoted override early, so the value is refused after the Secret is
// read and before anything is applied. The error is MissingField rather than Kube, since the API
// call itself succeeded.
TEST_F(ApplySequence, AValueThatCannotReachErgoIntactFailsNamingSecretAndKey) {
    const std::string bad = "s3cret\"with-a-quote";
    secret("demo-oauth", {{"client-secret", bad}});
    auto net = stored(network("demo").with_oauth2("demo-oauth"));
    logging::Capture capture;
    auto result = run(reconcile(net, ctx()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::MissingField);
    const auto text = result.error().text();
    EXPECT_NE(text.find("\"demo-oauth\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"client-secret\""), std::string::npos) << text;
    // The text names the Secret and the key but must not quote the value, because the same text
    // ends up in the status and the log.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET " + NS + "/secrets/demo-oauth",
                                                         "PATCH " + NETWORKS + "/demo/status"}));
    // The log fields are held to the same rule as the error text.
    for (const auto& e : capture.events())
        for (const auto& f : e.fields) EXPECT_EQ(f.second.find("s3cret"), std::string::npos);
}

// A failure in the middle of the sequence stops it there. There is no rollback: what was applied
// before the Service stays, and the next pass can apply it again without harm.
TEST_F(ApplySequence, ServiceApplyFailingKeepsWhatWasAppliedAndWritesNoReadyStatus) {
    auto net = stored(network("demo").with_tls().with_route());
    api().fail("PATCH", NS + "/services/*", 500, -1, "services are down");
    auto result = run(reconcile(net, ctx()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::Kube);
    EXPECT_NE(result.error().text().find("services are down"), std::string::npos) << result.error().text();
    const auto lines = request_lines();
    // The Route follows the Service in the sequence, so it must not be attempted.
    EXPECT_EQ(std::ranges::count(lines, "PATCH " + ROUTES + "/demo"), 0);
    // The failure is still reported, as the last request of the pass.
    EXPECT_EQ(lines.back(), "PATCH " + NETWORKS + "/demo/status");
    EXPECT_EQ(api().get(NS + "/persistentvolumeclaims/demo-data").status, 200);
    EXPECT_EQ(api().get(CERTS + "/demo-tls").status, 200);
    EXPECT_EQ(api().get(NS + "/configmaps/demo-config").status, 200);
    EXPECT_EQ(api().get(APPS + "/deployments/demo").status, 200);
    // This confirms from the cluster's side that the Route was not created.
    EXPECT_EQ(api().get(ROUTES + "/demo").status, 404);
    auto cond = api().get(NETWORKS + "/demo").body["status"]["conditions"][0];
    EXPECT_EQ(cond["status"], "False");
    EXPECT_EQ(cond["message"], result.error().text());
}

// The resources are applied, but the write of the Ready status fails. That error takes the
// ordinary failure path, which writes the status again, this time as False.
TEST_F(ApplySequence, AFailingStatusWriteIsReturnedAndRecordedOnceMore) {
    auto net = stored(network("demo"));
    // The count of 1 makes just the first status write fail, so that the second can get through
    // and be read back.
    api().fail("PATCH", NETWORKS + "/demo/status", 500, 1, "status store hiccup");
    auto result = run(reconcile(net, ctx()));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("status store hiccup"), std::string::npos) << result.error().text();
    auto lines = request_lines();
    // One write is the attempt to report success and the other reports that attempt's failure.
    EXPECT_EQ(std::ranges::count(lines, "PATCH " + NETWORKS + "/demo/status"), 2);
    // The second write (after the injected failure) records the status error itself.
    auto cond = api().get(NETWORKS + "/demo").body["status"]["conditions"][0];
    EXPECT_EQ(cond["status"], "False");
    EXPECT_EQ(cond["message"], result.error().text());
}

// Two errors occur here, the missing Secret and the refused status write. The first is the cause,
// so it must not be hidden by the second.
TEST_F(ApplySequence, WhenEvenTheFailureStatusFailsTheApplyErrorIsReturned) {
    auto net = stored(network("demo").with_oper("absent"));
    api().fail("PATCH", NETWORKS + "/demo/status", 500, -1, "status store down");
    auto result = run(reconcile(net, ctx()));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("not found"), std::string::npos) << result.error().text();
}

// The pass checks the namespace before the name: an object lacking both is reported for its
// namespace, and the name is complained about once a namespace is there.
TEST_F(ApplySequence, NoNamespaceFailsFirstAndTheStatusGoesToDefault) {
    auto net = std::make_shared<const ErgoNetwork>(network("lost").without_namespace().without_name().build());
    logging::Capture capture;
    // Calling reconcile_apply directly leaves out the status write that reconcile adds on failure,
    // so an empty request list shows that the check precedes the API calls.
    auto nameless = run(reconcile_apply(*net, *ctx()));
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().kind(), Error::Kind::MissingField);
    EXPECT_NE(nameless.error().text().find("metadata.namespace"), std::string::npos);
    // Even the "reconciling" message comes after the check, since it carries the name and
    // namespace.
    EXPECT_TRUE(capture.events().empty());
    EXPECT_TRUE(request_lines().empty());

    // With a name but no namespace, reconcile can still address a status, and it falls back to the
    // namespace called default for that write alone.
    auto named = std::make_shared<const ErgoNetwork>(network("lost").without_namespace().build());
    auto result = run(reconcile(named, ctx()));
    ASSERT_FALSE(result);
    EXPECT_EQ(request_lines(), (std::vector<std::string>{
                                   "PATCH /apis/irc.hosting.dev/v1alpha1/namespaces/default/ergonetworks/lost/status"}));
    auto nameless_in_ns = std::make_shared<const ErgoNetwork>(network("x").without_name().build());
    auto r2 = run(reconcile_apply(*nameless_in_ns, *ctx()));
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().text().find("metadata.name"), std::string::npos);
}

// On a cluster without the Route API the PATCH for the Route fails like another Kube error. The
// Service and what precedes it are in place by then, and the network still ends as not ready.
TEST_F(ApplySequence, RouteApiOffFailsAtTheRouteAfterEverythingElse) {
    restart_server(/*routes=*/false);
    auto net = stored(network("demo").with_tls().with_route());
    auto result = run(reconcile(net, ctx()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::Kube);
    auto lines = request_lines();
    // The index size() - 2 below would wrap around on a shorter list, so the length is asserted
    // first.
    ASSERT_GE(lines.size(), 3u);
    // The Route is the last but one request because the status write follows it.
    EXPECT_EQ(lines[lines.size() - 2], "PATCH " + ROUTES + "/demo");
    EXPECT_EQ(api().get(NS + "/services/demo").status, 200);
    auto cond = api().get(NETWORKS + "/demo").body["status"]["conditions"][0];
    EXPECT_EQ(cond["status"], "False");
    // And again on the next pass: nothing about the cluster changed.
    ASSERT_FALSE(run(reconcile(net, ctx())));
}

// update_status is called without a reconcile around it, so the last logged request is its PATCH.
TEST_F(ApplySequence, StatusDocumentHasThreeKeysAndAFreshTime) {
    auto net = stored(network("demo").generation(4));
    ASSERT_TRUE(run(update_status(ctx()->client, *net, true, "all resources applied")));
    auto logged = api().requests().back();
    auto body = json::parse(logged["body"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    // The JSON library keeps object keys sorted, so this list is alphabetical whatever order was
    // sent. Metadata is absent from the document, as the path already names the object.
    EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "kind", "status"}));
    EXPECT_EQ(body["apiVersion"], "irc.hosting.dev/v1alpha1");
    EXPECT_EQ(body["kind"], "ErgoNetwork");
    EXPECT_EQ(body["status"]["observedGeneration"], 4);
    const std::string time = body["status"]["conditions"][0]["lastTransitionTime"];
    // Whole seconds and a closing Z are what the Kubernetes time format expects in a condition.
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << time;

    auto without = stored(network("nogen").without_generation());
    ASSERT_TRUE(run(update_status(ctx()->client, *without, false, "x")));
    auto body2 = json::parse(api().requests().back()["body"].get<std::string>());
    // An unknown generation is left out rather than sent as null or zero.
    EXPECT_FALSE(body2["status"].contains("observedGeneration"));
}

class CredentialReaders : public WireTest {};

// Every case is stored twice, once under each reader's key, so one table of expected values serves
// both readers.
TEST_F(CredentialReaders, OverTheWire) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> data;  // written as bytes (base64 on the wire)
        const char* key;
        std::optional<std::string> expected;
    };
    // In the invalid UTF-8 case ff and fe are replaced one by one, while the cut-off e2 82 at the
    // end gives a single replacement: three in total. The literals are split because a hex escape
    // would otherwise swallow the letters c and d as digits.
    const Case cases[] = {
        {"present", {{"password-hash", HASH}}, "password-hash", HASH},
        {"zero bytes is present and empty", {{"password-hash", ""}}, "password-hash", ""},
        {"trailing newline kept", {{"password-hash", HASH + "\n"}}, "password-hash", HASH + "\n"},
        {"invalid utf-8 replaced", {{"password-hash", "ab\xff\xfe" "cd\xe2\x82"}}, "password-hash",
         "ab\xef\xbf\xbd\xef\xbf\xbd" "cd\xef\xbf\xbd"},
        {"key absent", {{"other", "x"}}, "password-hash", std::nullopt},
        {"non-ascii text kept as is", {{"password-hash", "p\xc3\xa4ss \xe2\x9c\x93"}}, "password-hash",
         "p\xc3\xa4ss \xe2\x9c\x93"},
        {"no data at all", {}, "password-hash", std::nullopt},
    };
    // The counter gives each case its own Secrets, such as s0 and s0-o, so no case reads another's
    // data.
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "s" + std::to_string(i++);
        secret(name, c.data);
        // The same Secret read by both readers, each with its own key.
        auto oper = network("demo").with_oper(name).build();
        // value() unwraps the result of the request, leaving the optional inside it. An absent key
        // is thus a successful read of nothing, distinct from an error and from a present but
        // empty value.
        EXPECT_EQ(run(read_oper_hash(ctx()->client, "tenant", oper)).value(), c.expected);
        std::map<std::string, std::string> renamed;
        // Just the credential's key is renamed. The key "other" stays as it is, so the case of the
        // absent key remains one for the second reader.
        for (const auto& [k, v] : c.data) renamed[k == "password-hash" ? "client-secret" : k] = v;
        secret(name + "-o", renamed);
        auto oauth = network("demo").with_oauth2(name + "-o").build();
        EXPECT_EQ(run(read_oauth2_secret(ctx()->client, "tenant", oauth)).value(), c.expected);
    }
}

// The server keeps stringData only as a way of writing: it lands in data, so both readers (and
// the Deployment's secretKeyRef) find a value written that way.
TEST_F(CredentialReaders, StringDataWrittenIsReadFromData) {
    api().create(NS + "/secrets", json::parse(R"({"apiVersion": "v1", "kind": "Secret", "metadata": {"name": "typed"},
        "stringData": {"password-hash": "typed-hash\n", "client-secret": "typed-secret"}})"));
    auto net = network("demo").with_oper("typed").with_oauth2("typed").build();
    // The newline survives the way through stringData as well. Readers do not trim; whether the
    // value is usable is decided later.
    EXPECT_EQ(run(read_oper_hash(ctx()->client, "tenant", net)).value(), "typed-hash\n");
    EXPECT_EQ(run(read_oauth2_secret(ctx()->client, "tenant", net)).value(), "typed-secret");
}

// A network without the section means there is nothing to look up, which is not an error and costs
// no request. A section naming a Secret that does not exist is an error.
TEST_F(CredentialReaders, NoSectionNoRequestAndAMissingSecretIsKube) {
    auto bare = network("demo").build();
    EXPECT_EQ(run(read_oper_hash(ctx()->client, "tenant", bare)).value(), std::nullopt);
    EXPECT_EQ(run(read_oauth2_secret(ctx()->client, "tenant", bare)).value(), std::nullopt);
    EXPECT_TRUE(request_lines().empty());

    auto missing = network("demo").with_oper("nope").with_oauth2("nope").build();
    for (auto r : {run(read_oper_hash(ctx()->client, "tenant", missing)),
                   run(read_oauth2_secret(ctx()->client, "tenant", missing))}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Error::Kind::Kube);
        EXPECT_NE(r.error().text().find("not found"), std::string::npos) << r.error().text();
    }
    // One request per reader: a missing Secret is not retried inside the reader.
    EXPECT_EQ(request_lines().size(), 2u);
}

// The error policy inside the real controller: a network whose Secret is missing fails on every
// pass; each failure logs one warning, and the passes come further and further apart.
class ErrorPolicyWire : public WireTest {};

// The controller runs on the test's own io context against the local server. The reconciler is
// wrapped to note when each pass starts, and the gaps between those times show the backoff at
// work.
TEST_F(ErrorPolicyWire, OneWarningPerFailureAndAGrowingDelay) {
    using namespace std::chrono_literals;
    namespace asio = boost::asio;
    auto net = stored(network("broken").with_oper("absent-oper"));
    logging::Capture capture;

    // Declared before the controller, whose reconciler holds a reference to it, so it outlives
    // that reference.
    std::vector<std::chrono::steady_clock::time_point> passes;
    kube::runtime::ControllerOptions options;
    options.name = "ergonetwork";
    // A base of 40 ms keeps the test short. The cap lies far above the largest gap checked, 320
    // ms, so it never flattens the doubling.
    options.backoff_base = 40ms;
    options.backoff_cap = 10s;
    auto source = kube::runtime::api_source(ctx()->client, ErgoNetwork::resource(), std::string("tenant"));
    kube::runtime::Controller<ErgoNetwork, Context, Error> controller(
        io().get_executor(), source,
        [&passes](std::shared_ptr<const ErgoNetwork> n, std::shared_ptr<const Context> c) {
            // The time is taken before the work, so a gap contains the previous pass plus the
            // delay. The work can lengthen a gap but not shorten it below the delay.
            passes.push_back(std::chrono::steady_clock::now());
            return reconcile(std::move(n), std::move(c));
        },
        error_policy, ctx(), [](const Error& e) { return e.text(); }, options);

    // Base 40 ms doubling: the fifth pass comes 40 + 80 + 160 + 320 ms after the first at the
    // earliest. The timers never fire early, so only lower bounds are checked.
    constexpr std::size_t wanted = 5;
    auto running = asio::co_spawn(io(), controller.run(), asio::use_future);
    // Polls until enough passes are seen. The deadline turns a controller that stopped retrying
    // into a failed assertion instead of a test that hangs.
    auto wait = [&]() -> asio::awaitable<bool> {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (passes.size() < wanted) {
            if (std::chrono::steady_clock::now() > deadline) co_return false;
            timer.expires_after(5ms);
            // as_tuple returns the timer's error code as a value, so a cancelled wait does not
            // throw.
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return true;
    };
    const bool reached = run(wait());
    // The controller's coroutine refers to locals of this test, so it is stopped and the io
    // context is run until its future is ready. This comes before the assertion, which may leave
    // the function early.
    controller.stop();
    while (running.wait_for(0s) != std::future_status::ready) io().run_one_for(50ms);
    ASSERT_TRUE(reached) << passes.size() << " passes";

    for (std::size_t i = 1; i < wanted; ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(passes[i] - passes[i - 1]);
        // The least gap is the base shifted by the number of earlier failures less one: 40 ms for
        // i = 1, and 40 * 8 = 320 ms for i = 4.
        const auto least = options.backoff_base * (1 << (i - 1));
        EXPECT_GE(gap, least) << "gap " << i;
    }

    std::vector<logging::Event> warnings;
    for (const auto& e : capture.events())
        if (e.level == logging::Level::warn) warnings.push_back(e);
    // Compared with the passes that really ran and not with the wanted five, since another pass
    // may start before the controller stops.
    ASSERT_EQ(warnings.size(), passes.size());
    for (const auto& w : warnings) {
        EXPECT_EQ(w.message, "reconcile failed");
        EXPECT_TRUE(std::ranges::any_of(w.fields, [](const auto& f) { return f.second == "broken"; }));
        // The warning must carry the cause, including which Secret was missing, and not just the
        // network's name.
        EXPECT_TRUE(std::ranges::any_of(w.fields, [](const auto& f) {
            return f.second.find("\"absent-oper\" not found") != std::string::npos;
        }));
    }
    auto cond = api().get(NETWORKS + "/broken").body["status"]["conditions"][0];
    EXPECT_EQ(cond["status"], "False");
    EXPECT_EQ(cond["reason"], "Error");
    // The policy answers with a backoff and no delay of its own, leaving the growing wait to the
    // controller. It does so for a MissingField error too, not just for API failures.
    EXPECT_EQ(error_policy(net, Error::missing_field("x"), ctx()), kube::runtime::Action::backoff());
}

}  // namespace
}  // namespace network_operator
