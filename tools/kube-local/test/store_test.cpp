/*
 * Drives the store through the request handler and, where watches or version counters matter,
 * through the store itself. A typical test builds a JSON body, sends it, compares the status and
 * the returned object or Status, and then reads the object again to see what was really stored.
 * Fixture tests each start with a fresh store, so nothing carries over between them, but inside
 * one test the order counts: later calls build on objects, owners and versions left by earlier
 * ones. Three derived fixtures change options: a short history, namespaces made on demand, and no
 * route API.
 */
#include "kube_local/store.hpp"

#include <functional>
#include <random>
#include <regex>

#include "kube_local/meta_rules.hpp"
#include "store_fixture.hpp"

namespace kube_local::test {
namespace {

using Store_ = StoreFixture;

// The version is text in the object, so tests compare it as text; get() throws if a reply carries
// anything but a string there.
std::string rv_of(const json& obj) { return obj["metadata"]["resourceVersion"].get<std::string>(); }

// For a 422, `expected` holds each cause as "field: message", in order; for a 400, the message.
void expect_refusal(const Answer& r, int status, const std::vector<std::string>& expected, const char* name) {
    // Any status other than 422 and 400 is passed over, so callers compare the status themselves
    // before they come here, and a table row that expects 201 can leave its list empty.
    if (status == 422) {
        std::vector<std::string> got;
        for (const auto& cause : r.body["details"]["causes"])
            got.push_back(cause["field"].get<std::string>() + ": " + cause["message"].get<std::string>());
        // The two lists are compared whole, so an extra cause, a missing one or another order
        // fails. A cause with field spec.rules.mode and message Required value is compared as
        // "spec.rules.mode: Required value".
        EXPECT_EQ(got, expected) << name;
    } else if (status == 400) {
        // A 400 has no causes to compare, just its message. front() needs an entry, so each row
        // that expects a 400 must give its text.
        EXPECT_EQ(r.body["message"], expected.front()) << name;
    }
}

// Ownership is kept per leaf field and per manager, and this test follows one ConfigMap through
// it. An apply states everything its manager wants: a field the manager owned and no longer sends
// loses that owner, and it leaves the object when no other manager holds it. The steps depend on
// each other, so the order of the applies matters.
TEST_F(Store_, ApplyKeepsOtherManagersFieldsAndRemovesDroppedOnes) {
    auto a = apply(cm_path + "demo", configmap("demo", {{"a", "1"}, {"b", "2"}}), "alpha");
    ASSERT_EQ(a.status, 201) << a.body.dump();
    auto b = apply(cm_path + "demo", configmap("demo", {{"c", "3"}}), "beta");
    ASSERT_EQ(b.status, 200) << b.body.dump();
    // The second apply names c alone, yet a and b stay, because beta did not own them and so
    // cannot drop them. The merged data is the union of what both managers sent.
    EXPECT_EQ(b.body["data"], json({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    // In fieldsV1 each path step is a member with the prefix f: and a leaf is an empty object, so
    // {"f:data":{"f:a":{}}} says that the manager owns data.a. The value itself is not recorded
    // there.
    EXPECT_EQ(fields_of(b.body, "alpha"), json::parse(R"({"f:data":{"f:a":{},"f:b":{}}})"));
    EXPECT_EQ(fields_of(b.body, "beta"), json::parse(R"({"f:data":{"f:c":{}}})"));

    // beta also sets a's value unchanged: shared ownership, no conflict.
    auto shared = apply(cm_path + "demo", configmap("demo", {{"c", "3"}, {"a", "1"}}), "beta");
    // An equal value is no conflict, so force is not needed. From here alpha owns a and b, while
    // beta owns c and a, and that overlap decides what the next step removes.
    ASSERT_EQ(shared.status, 200) << shared.body.dump();

    // alpha stops sending a and b: b goes (only alpha had it), a stays (beta holds it too).
    auto dropped = apply(cm_path + "demo", configmap("demo", json::object()), "alpha");
    ASSERT_EQ(dropped.status, 200) << dropped.body.dump();
    // Traced by owner: b had alpha alone and goes, a still has beta and stays, and c was not
    // alpha's to remove.
    EXPECT_EQ(dropped.body["data"], json({{"a", "1"}, {"c", "3"}}));
    EXPECT_TRUE(fields_of(dropped.body, "alpha").is_null()) << "an entry that owns nothing is dropped";

    // Labels removed the same way, maps of maps included.
    json labelled = configmap("demo", {{"c", "3"}, {"a", "1"}});
    // The body repeats c and a beside the labels, because beta is now their sole owner: an apply
    // with the labels alone would remove both values, just as b was removed above.
    labelled["metadata"]["labels"] = {{"app", "x"}, {"tier", "y"}};
    ASSERT_EQ(apply(cm_path + "demo", labelled, "beta").status, 200);
    labelled["metadata"]["labels"].erase("tier");
    auto fewer = apply(cm_path + "demo", labelled, "beta");
    // Leaving tier out is enough to remove it, since beta was its one owner; app was sent again
    // and stays.
    EXPECT_EQ(fewer.body["metadata"]["labels"], json({{"app", "x"}}));
}

// Walks through the outcomes of applying a field that someone else owns: refused with a message
// for several fields, refused with the short message for a single one, and taken over with force.
// Each step relies on the owners left by the one before, and the last one turns the roles round.
TEST_F(Store_, ApplyConflictsUnlessForced) {
    ASSERT_EQ(apply(cm_path + "demo", configmap("demo", {{"a", "1"}, {"b", "1"}}), "alpha").status, 201);
    // A non-apply writer owns fields too (operation Update), and conflicts with apply.
    ASSERT_EQ(merge(cm_path + "demo?fieldManager=editor", {{"data", {{"e", "1"}}}}).status, 200);

    // Three values differ from what others own: a and b belong to alpha through an apply, e to
    // editor through a merge patch. One cause is reported for each field, which gives the 3
    // checked below, and the message groups the fields by manager.
    auto refused = apply(cm_path + "demo", configmap("demo", {{"a", "2"}, {"b", "2"}, {"e", "2"}}), "beta");
    ASSERT_EQ(refused.status, 409) << refused.body.dump();
    EXPECT_EQ(refused.body["reason"], "Conflict");
    EXPECT_EQ(refused.body["kind"], "Status");
    EXPECT_EQ(refused.body["details"]["causes"].size(), 3u);
    EXPECT_EQ(refused.body["details"]["causes"][0]["reason"], "FieldManagerConflict");
    std::string message = refused.body["message"];
    EXPECT_TRUE(message.starts_with("Apply failed with 3 conflicts: ")) << message;
    // Each manager's block is looked up by itself instead of comparing the whole message, so the
    // check does not depend on which manager is listed first. Inside a block the order of the
    // fields does count.
    EXPECT_NE(message.find("conflicts with \"alpha\":\n- .data.a\n- .data.b"), std::string::npos) << message;
    EXPECT_NE(message.find("conflicts with \"editor\":\n- .data.e"), std::string::npos) << message;
    EXPECT_EQ(get(cm_path + "demo").body["data"]["a"], "1") << "a refused apply changes nothing";

    auto single = apply(cm_path + "demo", configmap("demo", {{"a", "9"}}), "beta");
    // With a single conflict the wording changes: the singular "conflict", and manager and field
    // on one line instead of a block with bullets.
    EXPECT_EQ(single.body["message"], "Apply failed with 1 conflict: conflict with \"alpha\": .data.a");

    // Force moves ownership of a from alpha to beta and writes the value 2. alpha keeps b, which
    // this body does not mention, and beta ends up with a alone, since its earlier applies were
    // refused and left it owning nothing.
    auto forced = apply(cm_path + "demo", configmap("demo", {{"a", "2"}}), "beta", true);
    ASSERT_EQ(forced.status, 200) << forced.body.dump();
    EXPECT_EQ(forced.body["data"]["a"], "2");
    EXPECT_EQ(fields_of(forced.body, "alpha"), json::parse(R"({"f:data":{"f:b":{}}})")) << "force takes the field";
    EXPECT_EQ(fields_of(forced.body, "beta"), json::parse(R"({"f:data":{"f:a":{}}})"));
    // alpha applying its old value again now conflicts with beta.
    EXPECT_EQ(apply(cm_path + "demo", configmap("demo", {{"a", "1"}, {"b", "1"}}), "alpha").status, 409);
}

// Lists with declared keys merge item by item, so two managers can each own one port of the same
// list, while a list without markers is a single value that is owned as a whole. The test shows
// both in one widget, then repeats the keyed case on a built-in kind whose key has two members.
TEST_F(Store_, ApplyMergesKeyedListsPerItem) {
    // The braces matter: {{{"name", "irc"}, {"port", 6667}}} is an array holding one object. With
    // one pair of braces fewer, ports would be an object with the members name and port.
    ASSERT_EQ(apply(widgets + "/w", widget("w", {{"ports", {{{"name", "irc"}, {"port", 6667}}}}}), "alpha").status, 201);
    auto both = apply(widgets + "/w", widget("w", {{"ports", {{{"name", "tls"}, {"port", 6697}}}}}), "beta");
    ASSERT_EQ(both.status, 200) << both.body.dump();
    EXPECT_EQ(both.body["spec"]["ports"].size(), 2u);
    // An item of a keyed list appears in fieldsV1 under k: followed by its key members as JSON
    // text. The lookup is by exact string, so spacing and quotes count.
    EXPECT_TRUE(fields_of(both.body, "beta")["f:spec"]["f:ports"].contains(R"(k:{"name":"tls"})"));
    // Atomic lists (no markers) are replaced whole and owned as one value: a conflict.
    ASSERT_EQ(apply(widgets + "/w", widget("w", {{"ports", {{{"name", "irc"}, {"port", 6667}}}}, {"tags", {"a"}}}),
                    "alpha").status, 200);
    // The ports here would merge without trouble; the 409 comes from tags, where ["b"] differs
    // from alpha's ["a"] and the list counts as one value. The refusal covers the whole body,
    // ports included.
    EXPECT_EQ(apply(widgets + "/w", widget("w", {{"ports", {{{"name", "tls"}, {"port", 6697}}}}, {"tags", {"b"}}}),
                    "beta").status, 409);
    // alpha sends tags but no ports, so its irc item goes. The tls item belongs to beta from its
    // first apply, and beta's refused one changed no ownership, so that port is what remains.
    auto gone = apply(widgets + "/w", widget("w", {{"tags", {"a"}}}), "alpha");
    ASSERT_EQ(gone.status, 200);
    ASSERT_EQ(gone.body["spec"]["ports"].size(), 1u);
    EXPECT_EQ(gone.body["spec"]["ports"][0]["name"], "tls");

    // Built-in kinds: a Service's ports merge per port and protocol.
    const std::string svc = "/api/v1/namespaces/default/services/s";
    // Builds a Service with one port whose name, port and targetPort come from the same number, so
    // 6667 and 6697 give two items with different keys. protocol is spelled out, so both key
    // members are in the body as sent.
    auto service = [](int port) {
        return json{{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", {{"name", "s"}}},
                    {"spec", {{"ports", {{{"name", "p" + std::to_string(port)}, {"port", port}, {"protocol", "TCP"},
                                          {"targetPort", port}}}}}}};
    };
    ASSERT_EQ(apply(svc, service(6667), "alpha").status, 201);
    auto ports = apply(svc, service(6697), "beta");
    ASSERT_EQ(ports.status, 200) << ports.body.dump();
    EXPECT_EQ(ports.body["spec"]["ports"].size(), 2u);
    // Both key members make up the item's path, with port before protocol; an entry keyed by port
    // alone would not be found under this text.
    EXPECT_TRUE(fields_of(ports.body, "beta")["f:spec"]["f:ports"].contains(R"(k:{"port":6697,"protocol":"TCP"})"))
        << ports.body.dump();
}

// The body names apiVersion and kind but no object, so the path has to supply the name. The write
// goes to the status subresource, leaves spec and generation as the user's apply made them, and is
// recorded in a managed entry of its own that names the subresource.
TEST_F(Store_, StatusDocumentWithoutMetadataTakesItsNameFromThePath) {
    ASSERT_EQ(apply(widgets + "/w", widget("w", {{"size", 1}}), "user").status, 201);
    json status_doc = {{"apiVersion", "example.kube-local.dev/v1alpha1"},
                       {"kind", "Widget"},
                       {"status", {{"observedGeneration", 1}, {"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
    auto s = apply(widgets + "/w/status", status_doc, "operator", true);
    ASSERT_EQ(s.status, 200) << s.body.dump();
    EXPECT_EQ(s.body["status"]["observedGeneration"], 1);
    EXPECT_EQ(s.body["spec"]["size"], 1);
    EXPECT_EQ(s.body["metadata"]["generation"], 1);
    // Set when the entry is seen: the checks sit inside a loop, and without this flag a reply with
    // no entry for operator would pass.
    bool found = false;
    for (const auto& e : s.body["metadata"]["managedFields"])
        if (e["manager"] == "operator") {
            found = true;
            EXPECT_EQ(e["subresource"], "status");
            EXPECT_TRUE(e["fieldsV1"].contains("f:status"));
        }
    EXPECT_TRUE(found);
    // An apply to an object's own path creates it when it is missing, as the 201 above shows, but
    // one to /status does not: there is no object that the status could belong to.
    EXPECT_EQ(apply(widgets + "/missing/status", status_doc, "operator", true).status, 404);
}

// Status has one way in. The test sets phase to "one" through /status, then tries to change it by
// four kinds of write to the main path, each of which must succeed and leave "one" in place. After
// that it tries the reverse, a status write that also carries spec and labels.
TEST_F(Store_, StatusSubresourceIsolatesStatusFromOtherWrites) {
    json w = widget("w", {{"size", 1}});
    // Sent with the create to show that even the first write cannot set it; the phase appears with
    // the patch to /status below.
    w["status"] = {{"phase", "set-at-create"}};
    auto created = call("POST", widgets, w.dump());
    ASSERT_EQ(created.status, 201) << created.body.dump();
    EXPECT_FALSE(created.body.contains("status")) << "create drops status";
    ASSERT_EQ(call("PATCH", widgets + "/w/status", R"({"status":{"phase":"one"}})", merge_type).status, 200);

    struct Case {
        const char* name;
        std::string method, target, body, type;
    };
    // The apply body is made as text: insert(1, ...) puts the status member right after the
    // opening brace of the dumped widget. The PUT row leaves its body empty, because a full object
    // with the current version can be built only once the rows before it have run. The JSON patch
    // can use replace because phase is already there.
    const Case main_writes[] = {
        {"merge patch", "PATCH", widgets + "/w", R"({"spec":{"size":3},"status":{"phase":"x"}})", merge_type},
        {"json patch", "PATCH", widgets + "/w", R"([{"op":"replace","path":"/status/phase","value":"y"}])", json_patch_type},
        {"apply", "PATCH", widgets + "/w?fieldManager=m&force=true",
         widget("w", {{"size", 4}}).dump().insert(1, R"("status":{"phase":"z"},)"), apply_type},
        {"put", "PUT", widgets + "/w", "", "application/json"},
    };
    for (const auto& c : main_writes) {
        std::string body = c.body;
        // A PUT sends the whole object with its resourceVersion, and the patches before it have
        // moved that version by changing size. Reading the object here, inside the loop, gives the
        // current one; a copy taken before the loop would be stale and answered 409.
        if (c.method == "PUT") {
            json current = get(widgets + "/w").body;
            current["spec"]["size"] = 2;
            current["status"]["phase"] = "changed-by-put";
            body = current.dump();
        }
        auto r = call(c.method, c.target, body, c.type);
        // The attempt is not an error: the status part is ignored and the rest of the write goes
        // through with 200.
        EXPECT_EQ(r.status, 200) << c.name << ": " << r.body.dump();
        EXPECT_EQ(r.body["status"]["phase"], "one") << c.name;
    }
    // Taken after the loop, since the writes above changed spec and generation; the status write
    // is compared with this state.
    auto before = get(widgets + "/w").body;
    auto s = call("PATCH", widgets + "/w/status", R"({"spec":{"size":99},"metadata":{"labels":{"x":"y"}},"status":{"phase":"two"}})",
                  merge_type);
    ASSERT_EQ(s.status, 200) << s.body.dump();
    EXPECT_EQ(s.body["status"]["phase"], "two");
    EXPECT_EQ(s.body["spec"], before["spec"]) << "a status write changes only status";
    // The label came in the same body as the new phase. On the status path metadata like this is
    // left aside, just as spec is, while the request still succeeds.
    EXPECT_FALSE(s.body["metadata"].contains("labels"));
    EXPECT_EQ(s.body["metadata"]["generation"], before["metadata"]["generation"]);
}

// Each row reads the generation, sends one merge patch and expects the number to rise by one or to
// stay. Rows share objects and their changes pile up, which is why the comparison is with the
// value read just before and not with a fixed number.
TEST_F(Store_, GenerationCountsSpecChangesOnly) {
    struct Case {
        const char* name;
        std::string target;
        json patch;
        bool bumps;
    };
    // A gadget has no namespace in its path, and its kind has no status subresource. Its status is
    // therefore ordinary content, and the row that patches it expects the generation to rise.
    const std::string gadget = "/apis/example.kube-local.dev/v1/gadgets/g";
    const std::string deploy = "/apis/apps/v1/namespaces/default/deployments/d";
    ASSERT_EQ(call("POST", widgets, widget("w", {{"size", 1}}).dump()).status, 201);
    ASSERT_EQ(call("POST", "/apis/example.kube-local.dev/v1/gadgets",
                   R"({"apiVersion":"example.kube-local.dev/v1","kind":"Gadget","metadata":{"name":"g"},"spec":{"a":1}})").status, 201);
    // The Deployment is complete, with a selector that matches the labels of its template and a
    // container with a name and an image, because a create that broke those rules would be refused
    // before generation came into it.
    ASSERT_EQ(call("POST", "/apis/apps/v1/namespaces/default/deployments",
                   R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},"spec":{"replicas":1,)"
                   R"("selector":{"matchLabels":{"app":"d"}},"template":{"metadata":{"labels":{"app":"d"}},)"
                   R"("spec":{"containers":[{"name":"c","image":"i"}]}}}})").status, 201);
    // Metadata does not count for a widget, whether labels, annotations or finalizers. A
    // Deployment differs in one point: a changed annotation raises its generation, while a changed
    // label does not.
    const Case cases[] = {
        {"spec change", widgets + "/w", {{"spec", {{"size", 2}}}}, true},
        {"label change", widgets + "/w", {{"metadata", {{"labels", {{"a", "b"}}}}}}, false},
        {"annotation change", widgets + "/w", {{"metadata", {{"annotations", {{"a", "b"}}}}}}, false},
        {"finalizer change", widgets + "/w", {{"metadata", {{"finalizers", {"x/y"}}}}}, false},
        {"status without subresource", gadget, {{"status", {{"ok", true}}}}, true},
        {"deployment annotation", deploy, {{"metadata", {{"annotations", {{"a", "b"}}}}}}, true},
        {"deployment label", deploy, {{"metadata", {{"labels", {{"a", "b"}}}}}}, false},
    };
    for (const auto& c : cases) {
        auto before = get(c.target).body["metadata"]["generation"].get<int>();
        auto r = merge(c.target, c.patch);
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body.dump();
        // Exactly one step per write: a row that counts and starts from 1 must answer 2, and a row
        // that does not must answer the number read before.
        EXPECT_EQ(r.body["metadata"]["generation"].get<int>(), before + (c.bumps ? 1 : 0)) << c.name;
    }
}

// stringData takes plain text and is write-only: its entries are encoded as base64 and put into
// data, and the member itself comes back neither from the create nor from a read. Values in data
// have to be base64 already when they are sent.
TEST_F(Store_, SecretStringDataIsFoldedIntoData) {
    const std::string secrets = "/api/v1/namespaces/default/secrets";
    json s = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "db"}}},
              {"stringData", {{"password", "hunter2"}}}, {"data", {{"user", "YWRtaW4="}}}};
    auto created = call("POST", secrets, s.dump());
    ASSERT_EQ(created.status, 201) << created.body.dump();
    EXPECT_FALSE(created.body.contains("stringData"));
    // Both sources end up in one map: the plain "hunter2" becomes "aHVudGVyMg==", while user came
    // in through data and is passed on as it was sent.
    EXPECT_EQ(created.body["data"], json({{"password", "aHVudGVyMg=="}, {"user", "YWRtaW4="}}));
    EXPECT_FALSE(get(secrets + "/db").body.contains("stringData"));

    // An operator applying stringData on every pass stores nothing the second time.
    json applied = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "tenant"}}},
                    {"stringData", {{"password", "pw"}}}};
    auto first = apply(secrets + "/tenant", applied, "op", true);
    ASSERT_EQ(first.status, 201) << first.body.dump();
    EXPECT_EQ(first.body["data"]["password"], "cHc=");
    // The store-wide version is read between two identical applies and must not move. The stored
    // Secret holds "cHc=" in data and no stringData, so the comparison with the new body has to
    // come after the folding, or the plain "pw" would look like a change on each pass.
    auto rv = store.resource_version();
    auto again = apply(secrets + "/tenant", applied, "op", true);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(store.resource_version(), rv);

    json bad = s;
    bad["metadata"]["name"] = "bad";
    // A Secret with one broken value: data is checked as base64, and a value that is none refuses
    // the request with 400 and stores nothing, as the 404 below shows. The stringData entry beside
    // it is fine and does not save it.
    bad["data"]["user"] = "not base64!";
    auto refused = call("POST", secrets, bad.dump());
    EXPECT_EQ(refused.status, 400) << refused.body.dump();
    EXPECT_EQ(get(secrets + "/bad").status, 404);
}

// A write that leaves the object equal to what is stored must answer 200 with the old
// resourceVersion, leave the store's version alone and send no event. The test checks this for
// apply, merge patch, JSON patch and PUT from three sides: the reply, the store's counter and a
// watch.
TEST_F(Store_, WritesThatChangeNothingStoreNothing) {
    ASSERT_EQ(apply(cm_path + "demo", configmap("demo", {{"a", "1"}}), "op", true).status, 201);
    auto obj = get(cm_path + "demo").body;
    std::uint64_t seen = 0;
    // The filter names the resource as group/plural, with an empty group for core kinds, then the
    // namespace, where an empty one takes them all, then the two selectors. Starting at the
    // current version keeps the create above out of the watch. The callback counts in seen by
    // reference, so the watch must end before seen goes out of scope.
    auto watch = store.open_watch({"/configmaps", "", {}, {}}, store.resource_version(), [&](const EventPtr&) { ++seen; });
    ASSERT_TRUE(watch);
    auto rv = store.resource_version();
    json unchanged_put = obj;
    struct Case {
        const char* name;
        std::string method, target, body, type;
    };
    // The bodies ask for what is there already: the same data by the same manager, the same value,
    // an empty list of operations, and the object exactly as it was read. The merge patch and the
    // PUT come from another manager, store-test, and setting an equal value must not give it a
    // managed entry either, as that would be a stored change.
    const Case cases[] = {
        {"same apply", "PATCH", cm_path + "demo?fieldManager=op&force=true", configmap("demo", {{"a", "1"}}).dump(), apply_type},
        {"same merge", "PATCH", cm_path + "demo", R"({"data":{"a":"1"}})", merge_type},
        {"empty json patch", "PATCH", cm_path + "demo", "[]", json_patch_type},
        {"same put", "PUT", cm_path + "demo", unchanged_put.dump(), "application/json"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body, c.type);

        EXPECT_EQ(r.status, 200) << c.name << ": " << r.body.dump();
        EXPECT_EQ(rv_of(r.body), rv_of(obj)) << c.name;
    }
    EXPECT_EQ(store.resource_version(), rv);
    EXPECT_EQ(seen, 0u);
    // A real change as a counter-check: without it, a watch that delivers nothing at all would
    // also leave seen at 0. The count is read right after the call, so the event has to be
    // delivered before the write returns.
    ASSERT_EQ(merge(cm_path + "demo", {{"data", {{"a", "2"}}}}).status, 200);
    EXPECT_EQ(seen, 1u);
    store.unsubscribe(watch->subscription);
}

// An object with finalizers is not removed by DELETE; it is marked and stays readable until a
// write takes the last finalizer away, and that write removes it. The watch records the type of
// each event, which shows afterwards what each step stored.
TEST_F(Store_, FinalizersHoldDeletionUntilTheLastOneGoes) {
    json w = widget("w", {{"size", 1}});
    w["metadata"]["finalizers"] = {"example.com/a", "example.com/b"};
    ASSERT_EQ(call("POST", widgets, w.dump()).status, 201);
    std::vector<std::string> types;
    // For a custom resource the filter carries the group before the slash. The watch starts after
    // the create, so the list of types begins with the first DELETE.
    auto watch = store.open_watch({"example.kube-local.dev/widgets", "", {}, {}}, store.resource_version(),
                                  [&](const EventPtr& e) { types.push_back(e->type); });
    ASSERT_TRUE(watch);

    auto deleting = call("DELETE", widgets + "/w");
    ASSERT_EQ(deleting.status, 200) << deleting.body.dump();
    EXPECT_TRUE(deleting.body["metadata"].contains("deletionTimestamp"));
    EXPECT_EQ(deleting.body["metadata"]["deletionGracePeriodSeconds"], 0);
    auto rv = store.resource_version();
    // The object is already marked, so the second DELETE answers 200 and stores nothing; the
    // version read before it must still stand.
    EXPECT_EQ(call("DELETE", widgets + "/w").status, 200) << "a repeated delete is harmless";
    EXPECT_EQ(store.resource_version(), rv);
    EXPECT_EQ(get(widgets + "/w").status, 200);

    // While an object is being deleted its finalizers can go, but no new ones can come. A merge
    // patch replaces a list whole, so the body repeats the two present entries and adds a third;
    // it is the third that is refused.
    auto add = merge(widgets + "/w", {{"metadata", {{"finalizers", {"example.com/a", "example.com/b", "example.com/c"}}}}});
    EXPECT_EQ(add.status, 422) << add.body.dump();
    EXPECT_EQ(add.body["reason"], "Invalid");

    // The test operation guards the removal by index: it fails the patch if the list no longer
    // starts with the expected entry. After this patch example.com/b has moved from index 1 to
    // index 0, which is why the next patch tests and removes index 0 again, for the other value.
    auto first = call("PATCH", widgets + "/w",
                      R"([{"op":"test","path":"/metadata/finalizers/0","value":"example.com/a"},{"op":"remove","path":"/metadata/finalizers/0"}])",
                      json_patch_type);
    ASSERT_EQ(first.status, 200) << first.body.dump();
    EXPECT_EQ(get(widgets + "/w").status, 200);
    auto last = call("PATCH", widgets + "/w",
                     R"([{"op":"test","path":"/metadata/finalizers/0","value":"example.com/b"},{"op":"remove","path":"/metadata/finalizers/0"}])",
                     json_patch_type);
    ASSERT_EQ(last.status, 200) << last.body.dump();
    // The patch itself answers 200, and the object is gone with it: no second DELETE is needed
    // once the last finalizer is removed.
    EXPECT_EQ(get(widgets + "/w").status, 404);
    // One event for each stored change: the deletion mark, the removal of the first finalizer, and
    // the end of the object. The repeated DELETE and the refused patch left none.
    EXPECT_EQ(types, (std::vector<std::string>{"MODIFIED", "MODIFIED", "DELETED"}));
    store.unsubscribe(watch->subscription);

    // Without finalizers: gone at once; a custom resource answers a Success Status.
    ASSERT_EQ(call("POST", widgets, widget("v", json::object()).dump()).status, 201);
    auto gone = call("DELETE", widgets + "/v");
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body["status"], "Success");
    EXPECT_EQ(gone.body["details"]["kind"], "widgets");
    EXPECT_EQ(call("DELETE", widgets + "/v").status, 404);
    // A built-in kind answers the last state of the object.
    ASSERT_EQ(call("POST", "/api/v1/namespaces/default/configmaps", configmap("c", json::object()).dump()).status, 201);
    EXPECT_EQ(call("DELETE", cm_path + "c").body["kind"], "ConfigMap");
}

// A rule of the schema's root sees metadata, and the entries a write finds there are what the
// stored object holds, read as a list of entries.
TEST_F(Store_, RootRulesReadTheEntriesTheStoredObjectHolds) {
    // Each rule begins with !has(...), so an object without managed entries passes. The first rule
    // then demands that the manager of each entry is ok; the second reaches the list by index
    // notation and checks another member, so both ways of naming the list are covered.
    const json crd = example_crd("Ledger", "ledgers", R"schema({
      "type": "object",
      "x-kubernetes-validations": [
        {"rule": "!has(self.metadata.managedFields) || self.metadata.managedFields.all(e, e.manager == 'ok')"},
        {"rule": "!has(self.metadata.managedFields) || self.metadata['managedFields'].all(e, e.fieldsType == 'FieldsV1')"}],
      "properties": {"spec": {"type": "object", "properties": {"n": {"type": "integer"}}}}})schema");
    ASSERT_EQ(call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd.dump()).status, 201);
    const std::string ledger = "/apis/example.kube-local.dev/v1/namespaces/default/ledgers/l";
    // Each write below uses another n, so that none of them is a repeat that stores nothing, and
    // so that a write by the second manager has to take the field over.
    const auto body = [](int n) {
        return json{{"apiVersion", "example.kube-local.dev/v1"}, {"kind", "Ledger"}, {"metadata", {{"name", "l"}}},
                    {"spec", {{"n", n}}}};
    };
    ASSERT_EQ(apply(ledger, body(1), "ok").status, 201);
    auto second = apply(ledger, body(2), "ok");
    EXPECT_EQ(second.status, 200) << "the rule read the entry of \"ok\": " << second.body.dump();
    // This write passes although it comes from other: the rule is judged on the entries found in
    // the stored object, which so far are those of ok. Afterwards the stored entries name other,
    // so the next write fails, even though ok sends it with force.
    auto taken = apply(ledger, body(3), "other", true);
    EXPECT_EQ(taken.status, 200) << taken.body.dump();
    auto refused = apply(ledger, body(4), "ok", true);
    EXPECT_EQ(refused.status, 422) << refused.body.dump();
    EXPECT_NE(refused.body.value("message", "").find("failed rule"), std::string::npos) << refused.body.dump();
}

// The rows run in order on one widget and build on each other. The second creates the finalizers
// list, and the third needs it to be ["x/a"] before it appends, which gives the pair checked at
// the end. A failing row has to leave the object as it was, or later rows would start from the
// wrong state.
TEST_F(Store_, JsonPatchGuardsAndPreconditions) {
    ASSERT_EQ(call("POST", widgets, widget("w", {{"size", 1}}).dump()).status, 201);
    // Kept from right after the create. The two rows that change finalizers move the version on,
    // so by the time the stale test row and the last merge patch use this value it no longer fits.
    auto rv = rv_of(get(widgets + "/w").body);
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* reason;
    };
    // A failed test or a missing path is 422, because the patch is well formed but does not fit
    // the object; a body that is no list of known operations is 400. A test for null passes on a
    // path that is absent, which lets a client create a list on condition that there is none.
    // Writing another resourceVersion counts as a precondition and is answered 409.
    const Case cases[] = {
        {"failed test", R"([{"op":"test","path":"/spec/size","value":2},{"op":"replace","path":"/spec/size","value":5}])", 422, "Invalid"},
        {"null test on an absent list then create it",
         R"([{"op":"test","path":"/metadata/finalizers","value":null},{"op":"add","path":"/metadata/finalizers","value":["x/a"]}])", 200, ""},
        {"append to an existing list", R"([{"op":"test","path":"/metadata/finalizers","value":["x/a"]},{"op":"add","path":"/metadata/finalizers/-","value":"x/b"}])", 200, ""},
        // managedFields read as the entries they are, whatever form the stored object keeps them in.
        {"test of an entry's manager", R"([{"op":"test","path":"/metadata/managedFields/0/manager","value":"store-test"},{"op":"test","path":"/metadata/managedFields/0/fieldsType","value":"FieldsV1"}])", 200, ""},
        {"failed test of an entry's operation", R"([{"op":"test","path":"/metadata/managedFields/0/operation","value":"Apply"}])", 422, "Invalid"},
        {"stale resourceVersion test", R"([{"op":"test","path":"/metadata/resourceVersion","value":")" + rv + R"("}])", 422, "Invalid"},
        {"remove of a missing path", R"([{"op":"remove","path":"/spec/nope"}])", 422, "Invalid"},
        {"not an array", R"({"op":"add"})", 400, "BadRequest"},
        {"unknown op", R"([{"op":"frob","path":"/spec"}])", 400, "BadRequest"},
        {"not json", "[{", 400, "BadRequest"},
        {"replace of the resourceVersion", R"([{"op":"replace","path":"/metadata/resourceVersion","value":"1"}])", 409, "Conflict"},
    };
    for (const auto& c : cases) {
        auto r = call("PATCH", widgets + "/w", c.body, json_patch_type);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.dump();
        // A successful patch answers the object, which has neither reason nor code, so these are
        // compared for refusals alone.
        if (c.status != 200) {
            EXPECT_EQ(r.body["reason"], c.reason) << c.name;
            EXPECT_EQ(r.body["code"], c.status) << c.name;
        }
    }
    EXPECT_EQ(get(widgets + "/w").body["metadata"]["finalizers"], json({"x/a", "x/b"}));
    // In the first row the test fails ahead of the replace to 5. The operations of one patch take
    // effect together or not at all, so size is still 1.
    EXPECT_EQ(get(widgets + "/w").body["spec"]["size"], 1) << "a failed patch changes nothing";

    // A resourceVersion inside a merge patch is a precondition too: it is compared with the stored
    // one, and when they differ the size of 7 is not written.
    auto stale = merge(widgets + "/w", {{"metadata", {{"resourceVersion", rv}}}, {"spec", {{"size", 7}}}});
    EXPECT_EQ(stale.status, 409) << stale.body.dump();
    EXPECT_EQ(stale.body["message"],
              "Operation cannot be fulfilled on widgets.example.kube-local.dev \"w\": the object has been modified; "
              "please apply your changes to the latest version and try again");
}

// A long table of refused requests. The two objects made first, ConfigMap c and widget w, are
// shared by the rows, and since each row is to be refused, the rows do not affect one another; the
// comparison of the widget after the loop confirms it. The accepted applies come last, because
// they do change c.
TEST_F(Store_, ErrorsAreStatusObjects) {
    ASSERT_EQ(call("POST", "/api/v1/namespaces/default/configmaps", configmap("c", json::object()).dump()).status, 201);
    ASSERT_EQ(call("POST", widgets, widget("w", json::object()).dump()).status, 201);
    // This is a full body as the server returned it, and each copy below breaks one rule: no
    // version, an old version, another namespace, another uid. A refusal can then be traced to
    // that single change.
    json w = get(widgets + "/w").body;
    json no_rv = w;
    no_rv["metadata"].erase("resourceVersion");
    json stale = w;
    // Version 1 is older than the widget, since definitions and a ConfigMap were stored before it,
    // so a PUT with it must be answered as a conflict.
    stale["metadata"]["resourceVersion"] = "1";
    json moved = w;
    moved["metadata"]["namespace"] = "other";
    json new_uid = w;
    new_uid["metadata"]["uid"] = "zzz";
    json stale_apply = configmap("c", {{"k", "v"}});
    stale_apply["metadata"]["resourceVersion"] = "1";
    const std::string uid_immutable = R"(Widget.example.kube-local.dev "w" is invalid: metadata.uid: Invalid value: "zzz": field is immutable)";
    const std::string other_namespace = "the namespace of the provided object does not match the namespace sent on the request";
    // Bodies nested far deeper than any object: every walk of a tree recurses, so they must be
    // refused as they are read (they once overflowed the stack). A long integer sends the text
    // through the second parser.
    const std::string deep = std::string(100000, '[') + "1" + std::string(100000, ']');
    // The nesting of 100000 brackets sits in an extra member of a body that is otherwise fine, so
    // depth is the reason for the refusal. The variant below adds an integer of 30 digits, which
    // no 64-bit type holds.
    const std::string deep_cm = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"},"x":)" + deep + "}";
    const std::string deep_cm_long = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"},)"
                                     R"("n":123456789012345678901234567890,"x":)" + deep + "}";
    // An empty message means that the text is not compared, while status and reason still are. A
    // row with a message pins the wording exactly, with its quotes and punctuation.
    struct Case {
        const char* name;
        std::string method, target, body, type;
        int status;
        std::string reason;
        std::string message;  // exact when set
    };
    // The status shows where a request is stopped. A body that cannot be read or a member of the
    // wrong type is 400, a readable object that breaks a rule is 422, a version or name that
    // clashes with what is stored is 409, and a path that leads nowhere is 404. The DELETE rows
    // have to be refused before anything is removed, since later rows still need the widget.
    const Case cases[] = {
        {"missing object", "GET", cm_path + "nope", "", "", 404, "NotFound", "configmaps \"nope\" not found"},
        {"missing in a group", "GET", "/apis/apps/v1/namespaces/default/deployments/demo", "", "", 404, "NotFound",
         "deployments.apps \"demo\" not found"},
        {"unknown resource", "GET", "/api/v1/namespaces/default/frobs", "", "", 404, "NotFound",
         "the server could not find the requested resource"},
        {"unknown group", "GET", "/apis/nope.dev/v1", "", "", 404, "NotFound", ""},
        {"unknown subresource", "GET", cm_path + "c/scale", "", "", 404, "NotFound", ""},
        {"already exists", "POST", "/api/v1/namespaces/default/configmaps", configmap("c", json::object()).dump(),
         "application/json", 409, "AlreadyExists", "configmaps \"c\" already exists"},
        {"no name", "POST", "/api/v1/namespaces/default/configmaps", R"({"apiVersion":"v1","kind":"ConfigMap"})",
         "application/json", 422, "Invalid", ""},
        {"bad name", "POST", "/api/v1/namespaces/default/configmaps", configmap("Bad_Name", json::object()).dump(),
         "application/json", 422, "Invalid", ""},
        {"missing namespace", "POST", "/api/v1/namespaces/nowhere/configmaps", configmap("c", json::object()).dump(),
         "application/json", 404, "NotFound", "namespaces \"nowhere\" not found"},
        {"wrong kind", "POST", "/api/v1/namespaces/default/configmaps",
         R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"}})", "application/json", 400, "BadRequest", ""},
        {"undecodable body", "POST", "/api/v1/namespaces/default/configmaps", "{not: [json", "application/json", 400,
         "BadRequest", ""},
        {"name of another type", "POST", "/api/v1/namespaces/default/configmaps",
         R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":5}})", "application/json", 400, "BadRequest",
         "metadata.name must be a string"},
        {"resourceVersion of another type", "PUT", widgets + "/w",
         R"({"apiVersion":"example.kube-local.dev/v1alpha1","kind":"Widget","metadata":{"name":"w","resourceVersion":7}})",
         "application/json", 400, "BadRequest", "metadata.resourceVersion must be a string"},
        {"apply of a generation in text", "PATCH", cm_path + "c?fieldManager=x",
         R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"generation":"2"}})", apply_type, 400, "BadRequest",
         "metadata.generation must be an integer"},
        {"merge patch of a namespace that is a list", "PATCH", cm_path + "c", R"({"metadata":{"namespace":["x"]}})",
         merge_type, 400, "BadRequest", "metadata.namespace must be a string"},
        // Of several members of the wrong type the refusal names the first the decoder reads,
        // not the first in the object's order.
        {"several members of the wrong type", "POST", "/api/v1/namespaces/default/configmaps",
         R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"generation":"1","uid":2,"creationTimestamp":3,"name":"c9"}})",
         "application/json", 400, "BadRequest", "metadata.uid must be a string"},
        // A name from the path can hold any bytes; the refusal shows them replaced (writing them
        // into the message once threw, and the request was answered 500).
        {"apply to a name that is not UTF-8", "PATCH", cm_path + "%ff?fieldManager=x",
         R"({"apiVersion":"v1","kind":"ConfigMap"})", apply_type, 422, "Invalid", ""},
        {"deeply nested body", "POST", "/api/v1/namespaces/default/configmaps", deep_cm, "application/json", 400,
         "BadRequest", ""},
        {"deeply nested body with a long integer", "POST", "/api/v1/namespaces/default/configmaps", deep_cm_long,
         "application/json", 400, "BadRequest", ""},
        {"deeply nested yaml", "POST", "/api/v1/namespaces/default/configmaps", "kind: ConfigMap\nx: " + deep,
         "application/yaml", 400, "BadRequest", ""},
        {"deeply nested put", "PUT", cm_path + "c", deep_cm_long, "application/json", 400, "BadRequest", ""},
        {"deeply nested apply", "PATCH", cm_path + "c?fieldManager=x", deep_cm_long, apply_type, 400, "BadRequest", ""},
        {"deeply nested merge patch", "PATCH", cm_path + "c", R"({"n":123456789012345678901234567890,"x":)" + deep + "}",
         merge_type, 400, "BadRequest", ""},
        {"deeply nested json patch", "PATCH", cm_path + "c", R"([{"op":"add","path":"/x","value":)" + deep + "}]",
         json_patch_type, 400, "BadRequest", ""},
        {"stale put", "PUT", widgets + "/w", stale.dump(), "application/json", 409, "Conflict", ""},
        // DeleteOptions that cannot be read stop the delete rather than being read as absent.
        {"delete with unreadable preconditions", "DELETE", widgets + "/w", R"({"preconditions":"x"})",
         "application/json", 400, "BadRequest", "the DeleteOptions body is not valid: preconditions must be an object"},
        {"delete with a precondition of another type", "DELETE", widgets + "/w", R"({"preconditions":{"uid":5}})",
         "application/json", 400, "BadRequest",
         "the DeleteOptions body is not valid: preconditions.uid and preconditions.resourceVersion must be strings"},
        {"delete with an unknown propagation policy", "DELETE", widgets + "/w", R"({"propagationPolicy":"Later"})",
         "application/json", 422, "Invalid",
         "DeleteOptions.meta.k8s.io \"\" is invalid: propagationPolicy: Unsupported value: \"Later\": supported "
         "values: \"Foreground\", \"Background\", \"Orphan\""},
        {"delete with a grace period of text", "DELETE", widgets + "/w", R"({"gracePeriodSeconds":"0"})",
         "application/json", 400, "BadRequest", "the DeleteOptions body is not valid: gracePeriodSeconds must be an integer"},
        {"delete options not an object", "DELETE", widgets + "/w", "[]", "application/json", 400, "BadRequest",
         "the DeleteOptions body is not valid: it must be an object"},
        {"delete options nested too deeply", "DELETE", widgets + "/w", deep, "application/json", 400, "BadRequest",
         "the DeleteOptions body is not valid JSON"},
        {"custom put without resourceVersion", "PUT", widgets + "/w", no_rv.dump(), "application/json", 422, "Invalid", ""},
        {"put name mismatch", "PUT", widgets + "/other", w.dump(), "application/json", 400, "BadRequest", ""},
        {"put into another namespace", "PUT", widgets + "/w", moved.dump(), "application/json", 400, "BadRequest",
         other_namespace},
        {"merge patch into another namespace", "PATCH", cm_path + "c", R"({"metadata":{"namespace":"other"}})",
         merge_type, 400, "BadRequest", other_namespace},
        {"put of another uid", "PUT", widgets + "/w", new_uid.dump(), "application/json", 422, "Invalid", uid_immutable},
        {"merge patch of the uid", "PATCH", widgets + "/w", R"({"metadata":{"uid":"zzz"}})", merge_type, 422, "Invalid",
         uid_immutable},
        {"json patch of the uid", "PATCH", widgets + "/w", R"([{"op":"replace","path":"/metadata/uid","value":"zzz"}])",
         json_patch_type, 422, "Invalid", uid_immutable},
        {"configmap value not a string", "POST", "/api/v1/namespaces/default/configmaps",
         configmap("c2", {{"n", 5}}).dump(), "application/json", 400, "BadRequest", "ConfigMap.data[n] must be a string"},
        {"configmap binaryData not base64", "POST", "/api/v1/namespaces/default/configmaps",
         R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c2"},"binaryData":{"b":"%%%"}})", "application/json",
         400, "BadRequest", "ConfigMap.binaryData[b]: illegal base64 data"},
        {"configmap key with a slash", "POST", "/api/v1/namespaces/default/configmaps",
         configmap("c2", {{"a/b", "x"}}).dump(), "application/json", 422, "Invalid",
         R"(ConfigMap "c2" is invalid: data[a/b]: Invalid value: "a/b": a valid config key must consist of alphanumeric )"
         R"(characters, '-', '_' or '.' (e.g. 'key.name',  or 'KEY_NAME',  or 'key-name', regex used for validation is )"
         R"('[-._a-zA-Z0-9]+'))"},
        {"merge patch of a configmap key", "PATCH", cm_path + "c", R"({"data":{"":"x"}})", merge_type, 422, "Invalid", ""},
        {"secret key starting with two dots", "POST", "/api/v1/namespaces/default/secrets",
         R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"stringData":{"..k":"v"}})", "application/json",
         422, "Invalid", R"(Secret "s" is invalid: data[..k]: Invalid value: "..k": must not start with '..')"},
        {"apply with a stale resourceVersion", "PATCH", cm_path + "c?fieldManager=x", stale_apply.dump(), apply_type,
         409, "Conflict",
         "Operation cannot be fulfilled on configmaps \"c\": the object has been modified; please apply your changes "
         "to the latest version and try again"},
        {"unsupported patch type", "PATCH", cm_path + "c", "{}", "text/plain", 415, "UnsupportedMediaType", ""},
        {"strategic merge on a custom resource", "PATCH", widgets + "/w", "{}",
         "application/strategic-merge-patch+json", 415, "UnsupportedMediaType", ""},
        {"apply without field manager", "PATCH", cm_path + "c", configmap("c", json::object()).dump(), apply_type, 422,
         "Invalid", "PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: Required value: is required for apply patch"},
        {"force on a merge patch", "PATCH", cm_path + "c?force=true", "{}", merge_type, 422, "Invalid", ""},
        {"apply with managedFields", "PATCH", cm_path + "c?fieldManager=x",
         R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"managedFields":[]}})", apply_type, 400, "BadRequest", ""},
        {"apply of bad yaml", "PATCH", cm_path + "c?fieldManager=x", "a: [b", apply_type, 400, "BadRequest", ""},
        {"patch of a missing object", "PATCH", cm_path + "nope", "{}", merge_type, 404, "NotFound", ""},
        {"bad label selector", "GET", "/api/v1/configmaps?labelSelector=a%20in%20(b", "", "", 400, "BadRequest", ""},
        {"unsupported field selector", "GET", "/api/v1/configmaps?fieldSelector=spec.x%3Dy", "", "", 400, "BadRequest", ""},
        {"post to an object path", "POST", cm_path + "c", "{}", "application/json", 405, "MethodNotAllowed", ""},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.dump();
        EXPECT_EQ(r.body["kind"], "Status") << c.name;
        EXPECT_EQ(r.body["status"], "Failure") << c.name;
        // The body repeats the HTTP status as its code, so a client that sees the body alone can
        // still tell what happened; the two must agree.
        EXPECT_EQ(r.body["code"], c.status) << c.name;
        EXPECT_EQ(r.body["reason"], c.reason) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(r.body["message"], c.message) << c.name;
        }
    }
    // The name that is not UTF-8 is shown with its byte replaced.
    auto odd = call("PATCH", cm_path + "%ff?fieldManager=x", R"({"apiVersion":"v1","kind":"ConfigMap"})", apply_type);
    // %ff is the single byte 0xFF, which cannot occur in UTF-8. The three bytes looked for are
    // U+FFFD, the replacement character, so the name can be shown and the reply stays valid JSON.
    EXPECT_NE(odd.body.value("message", "").find("Invalid value: \"\xef\xbf\xbd\""), std::string::npos) << odd.body.dump();
    // None of them changed anything.
    EXPECT_EQ(get(widgets + "/w").body, w);
    // The merge patch that named another namespace must not have put c there. The two names below
    // were sent by rows that were refused for their contents, so they must not exist either.
    EXPECT_EQ(get("/api/v1/namespaces/other/configmaps/c").status, 404);
    EXPECT_EQ(get(cm_path + "c2").status, 404);
    EXPECT_EQ(get("/api/v1/namespaces/default/secrets/s").status, 404);
    // Null is read as absent: the name comes from the path.
    auto null_name = call("PATCH", cm_path + "c?fieldManager=x",
                          R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":null,"uid":null}})", apply_type);
    // A null uid would differ from the stored one if it were compared; read as absent, it is no
    // attempt to change it.
    EXPECT_EQ(null_name.status, 200) << null_name.body.dump();
    // The current resourceVersion is no obstacle to an apply.
    json current = configmap("c", {{"k", "v"}});
    // The counterpart of the row with version 1: an apply may carry a resourceVersion, and it
    // passes when that is the stored one. It is read here and not at the top, so that it is
    // current whatever the apply above stored.
    current["metadata"]["resourceVersion"] = rv_of(get(cm_path + "c").body);
    auto applied = apply(cm_path + "c", current, "x");
    EXPECT_EQ(applied.status, 200) << applied.body.dump();
    EXPECT_EQ(applied.body["data"], json({{"k", "v"}}));
}

// The same body is sent twice. Under Strict the unknown member spec.bogus refuses it; without
// Strict the member is dropped and the write goes through. The second answer is 201 and not 200,
// so the first request created nothing.
TEST_F(Store_, StrictFieldValidationRefusesUnknownFieldsOtherwisePruned) {
    json w = widget("w", {{"size", 1}, {"bogus", true}, {"extra", {{"anything", 1}}}});
    auto strict = call("PATCH", widgets + "/w?fieldManager=kubectl&fieldValidation=Strict", w.dump(), apply_type);
    EXPECT_EQ(strict.status, 400) << strict.body.dump();
    EXPECT_NE(strict.body["message"].get<std::string>().find("unknown field \"spec.bogus\""), std::string::npos);
    auto pruned = apply(widgets + "/w", w, "kubectl");
    ASSERT_EQ(pruned.status, 201) << pruned.body.dump();
    EXPECT_FALSE(pruned.body["spec"].contains("bogus"));
    EXPECT_EQ(pruned.body["spec"]["extra"]["anything"], 1) << "preserved by x-kubernetes-preserve-unknown-fields";
}

TEST_F(Store_, CustomResourcesArePrunedToTheirSchema) {
    // What a server keeps of a custom resource: members its schema declares (as properties or
    // by additionalProperties), anything where it preserves unknown fields, the identity of an
    // embedded resource, and nulls only where a member is nullable. Everything else is dropped,
    // at any depth, and named when the client asks for strict field validation.
    const json crd = example_crd("Prune", "prunes", R"({
      "type": "object",
      "properties": {"spec": {"type": "object", "properties": {
        "n": {"type": "integer"},
        "maybe": {"type": "string", "nullable": true},
        "items": {"type": "array", "items": {"type": "object", "properties": {"a": {"type": "string"}}}},
        "grid": {"type": "array", "items": {"type": "array", "items": {"type": "object", "properties": {"b": {"type": "integer"}}}}},
        "open": {"type": "object", "additionalProperties": true},
        "typed": {"type": "object", "additionalProperties": {"type": "object", "properties": {"c": {"type": "integer"}}}},
        "kept": {"type": "object", "x-kubernetes-preserve-unknown-fields": true, "properties": {"d": {"type": "object", "properties": {}}}},
        "template": {"type": "object", "x-kubernetes-embedded-resource": true, "properties": {"spec": {"type": "object", "properties": {"e": {"type": "integer"}}}}}}}}})");
    ASSERT_EQ(call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd.dump()).status, 201);
    const std::string prunes = "/apis/example.kube-local.dev/v1/namespaces/default/prunes";
    // Each row gives what is sent and what must remain; what lies between the two is listed in
    // unknown, apart from nulls. In the embedded template, for example, apiVersion, kind and
    // metadata stay although the schema declares spec alone, while other and spec.f go and are
    // listed.
    struct Case {
        const char* name;
        json spec;       // as sent
        json kept;       // the stored spec
        std::vector<std::string> unknown;  // named by a strict write, in order
        json top = json::object();  // members beside spec, as sent
    };
    // Unknown paths are listed in alphabetical order of the members at each level and by index
    // inside arrays, so spec.grid[0][0].w comes before spec.items[0].z even though the row names
    // items first. A null that is dropped is not an unknown field: the row with n set to null
    // lists none and passes a strict write.
    const std::vector<Case> cases = {
        {"declared members stay", {{"n", 1}, {"items", {{{"a", "x"}}}}}, {{"n", 1}, {"items", {{{"a", "x"}}}}}, {}},
        {"unknown members go at every depth",
         {{"n", 1}, {"bogus", 1}, {"items", {{{"a", "x"}, {"z", 1}}, {{"y", 2}}}}, {"grid", {{{{"b", 1}, {"w", 1}}}}}},
         {{"n", 1}, {"items", {{{"a", "x"}}, json::object()}}, {"grid", {{{{"b", 1}}}}}},
         {"spec.bogus", "spec.grid[0][0].w", "spec.items[0].z", "spec.items[1].y"}},
        {"a null stays only where nullable", {{"n", nullptr}, {"maybe", nullptr}}, {{"maybe", nullptr}}, {}},
        {"additionalProperties true keeps anything", {{"open", {{"x", {{"deep", 1}}}}}}, {{"open", {{"x", {{"deep", 1}}}}}}, {}},
        {"additionalProperties with a schema prunes each value",
         {{"typed", {{"k", {{"c", 1}, {"q", 2}}}}}}, {{"typed", {{"k", {{"c", 1}}}}}}, {"spec.typed.k.q"}},
        {"preserved unknown fields stay, declared ones are still pruned",
         {{"kept", {{"any", 1}, {"d", {{"inner", 1}}}}}}, {{"kept", {{"any", 1}, {"d", json::object()}}}}, {"spec.kept.d.inner"}},
        {"an embedded resource keeps its identity",
         {{"template", {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "p"}}}, {"spec", {{"e", 1}, {"f", 2}}}, {"other", 1}}}},
         {{"template", {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "p"}}}, {"spec", {{"e", 1}}}}}},
         {"spec.template.other", "spec.template.spec.f"}},
        {"unknown top-level members go", {{"n", 1}}, {{"n", 1}}, {"extra"}, {{"extra", {{"a", 1}}}}},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "p" + std::to_string(i++);
        json body = {{"apiVersion", "example.kube-local.dev/v1"}, {"kind", "Prune"}, {"metadata", {{"name", name}}}, {"spec", c.spec}};
        for (const auto& [k, v] : c.top.items()) body[k] = v;
        auto strict = call("POST", prunes + "?fieldValidation=Strict", body.dump());
        // A row without unknown members is created by the strict request itself, so it is done
        // here: a second POST of the same name would be answered 409. For the other rows the
        // strict request must store nothing, and the plain POST further down relies on the name
        // still being free.
        if (c.unknown.empty()) {
            ASSERT_EQ(strict.status, 201) << c.name << ": " << strict.body.dump();
            EXPECT_EQ(strict.body["spec"], c.kept) << c.name;
            continue;
        }
        ASSERT_EQ(strict.status, 400) << c.name << ": " << strict.body.dump();
        // The expected text is put together from the list, so order and separators are checked
        // too. For the embedded template it reads: strict decoding error: unknown field
        // "spec.template.other", unknown field "spec.template.spec.f".
        std::string message = "strict decoding error: ";
        for (std::size_t u = 0; u < c.unknown.size(); ++u)
            message += (u ? ", " : "") + std::string("unknown field \"") + c.unknown[u] + "\"";
        EXPECT_EQ(strict.body["message"], message) << c.name;
        auto created = call("POST", prunes, body.dump());
        ASSERT_EQ(created.status, 201) << c.name << ": " << created.body.dump();
        EXPECT_EQ(created.body["spec"], c.kept) << c.name;
        // Read again, because the answer to the create says what was returned, not what was
        // stored.
        EXPECT_EQ(get(prunes + "/" + name).body["spec"], c.kept) << c.name;
        for (const auto& [k, v] : c.top.items()) EXPECT_FALSE(created.body.contains(k)) << c.name;
        // An apply is pruned the same way before it is merged.
        auto applied = apply(prunes + "/" + name, body, "other");
        // Sent without force: the values equal those stored, so a second manager shares them
        // without a conflict. A member that was not pruned before the merge would show up in the
        // spec compared below.
        ASSERT_EQ(applied.status, 200) << c.name << ": " << applied.body.dump();
        EXPECT_EQ(applied.body["spec"], c.kept) << c.name;
    }
}

// A kind exists for as long as its definition does. Before the definition its paths answer 404,
// from its creation on objects can be written and the version shows up in discovery, and after its
// deletion both are 404 again, although an object of the kind was still stored at that point.
TEST_F(Store_, CustomResourceDefinitionsRegisterAndRetireKinds) {
    const std::string things = "/apis/late.dev/v1/namespaces/default/things";
    EXPECT_EQ(get(things).status, 404);
    json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
                {"kind", "CustomResourceDefinition"},
                {"metadata", {{"name", "things.late.dev"}}},
                {"spec",
                 {{"group", "late.dev"},
                  {"scope", "Namespaced"},
                  {"names", {{"plural", "things"}, {"singular", "thing"}, {"kind", "Thing"}}},
                  {"versions", {{{"name", "v1"}, {"served", true}, {"storage", true},
                                 {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}}};
    auto created = apply("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/things.late.dev", crd, "kubectl");
    ASSERT_EQ(created.status, 201) << created.body.dump();
    // The requests below use the new kind at once, without waiting or asking again, so
    // registration has to be finished when the apply returns, and the condition in the reply
    // already says so.
    EXPECT_EQ(created.body["status"]["conditions"][1]["type"], "Established");
    auto discovery = get("/apis/late.dev/v1");
    ASSERT_EQ(discovery.status, 200);
    EXPECT_EQ(discovery.body["resources"][0]["name"], "things");
    EXPECT_EQ(call("POST", things, R"({"apiVersion":"late.dev/v1","kind":"Thing","metadata":{"name":"t"},"x":1})").status, 201);
    // The schema declares no members but preserves unknown fields, so x is stored at the top level
    // of the object instead of being pruned.
    EXPECT_EQ(get(things + "/t").body["x"], 1);

    json wrong = crd;
    // A definition has to be named plural.group, here things.late.dev. The path and the body agree
    // on the other name, so the refusal is about that rule and not about a mismatch between the
    // two.
    wrong["metadata"]["name"] = "wrong.late.dev";
    EXPECT_EQ(apply("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/wrong.late.dev", wrong, "kubectl").status, 422);

    ASSERT_EQ(call("DELETE", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/things.late.dev").status, 200);
    EXPECT_EQ(get(things).status, 404);
    EXPECT_EQ(get("/apis/late.dev/v1").status, 404);
}

// Ten ConfigMaps, five in each of two namespaces, are listed with selectors and then page by page.
// The counts follow from the set-up: cm1 and cm3 are odd, so parity=odd finds two in each
// namespace, and the name cm3 occurs once in each.
TEST_F(Store_, ListsFilterAndPage) {
    // The namespaces come first, because with the default options a write into a missing one is
    // answered 404.
    for (const char* ns : {"a", "b"})
        ASSERT_EQ(call("POST", "/api/v1/namespaces", json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}.dump()).status, 201);
    for (int i = 0; i < 5; ++i)
        for (const char* ns : {"a", "b"}) {
            json cm = configmap("cm" + std::to_string(i), json::object());
            cm["metadata"]["labels"] = {{"parity", i % 2 ? "odd" : "even"}};
            ASSERT_EQ(call("POST", std::string("/api/v1/namespaces/") + ns + "/configmaps", cm.dump()).status, 201);
        }
    struct Case {
        const char* name;
        std::string target;
        std::size_t items;
    };
    // Selectors are percent-encoded in the target: %3D is = and %20 is a space, so parity%3Dodd
    // reaches the parser as parity=odd. In the last row two requirements combine: namespace a has
    // five objects, and without cm3 four remain.
    const Case cases[] = {
        {"all namespaces", "/api/v1/configmaps", 10},
        {"one namespace", "/api/v1/namespaces/a/configmaps", 5},
        {"label equality", "/api/v1/configmaps?labelSelector=parity%3Dodd", 4},
        {"label set", "/api/v1/namespaces/b/configmaps?labelSelector=parity%20in%20(odd,even)", 5},
        {"label absence", "/api/v1/configmaps?labelSelector=!parity", 0},
        {"field selector", "/api/v1/configmaps?fieldSelector=metadata.name%3Dcm3", 2},
        {"field and namespace", "/api/v1/configmaps?fieldSelector=metadata.namespace%3Da,metadata.name!%3Dcm3", 4},
    };
    for (const auto& c : cases) {
        auto r = get(c.target);
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body.dump();
        EXPECT_EQ(r.body["kind"], "ConfigMapList") << c.name;
        EXPECT_EQ(r.body["items"].size(), c.items) << c.name;
        // A list carries the store's version as text. Nothing writes during the loop, so the
        // current counter is the value to expect.
        EXPECT_EQ(r.body["metadata"]["resourceVersion"], std::to_string(store.resource_version())) << c.name;
    }
    std::vector<std::string> names;
    std::string target = "/api/v1/configmaps?limit=3";
    // As a server counts them: the objects after each page but the last, across namespaces.
    const std::vector<int> remaining = {7, 4, 1, -1};
    // Ten objects in pages of three make four pages: 3, 3, 3 and 1. That leaves 7, 4 and 1 after
    // the first three, and -1 stands for a last page without a count. The bound of 10 ends the
    // loop even if tokens kept coming, and the check against remaining.size() has to stand before
    // the index is used.
    for (int page = 0; page < 10; ++page) {
        auto r = get(target);
        ASSERT_EQ(r.status, 200);
        ASSERT_LT(page, static_cast<int>(remaining.size()));
        if (remaining[page] < 0)
            EXPECT_FALSE(r.body["metadata"].contains("remainingItemCount")) << "the last page has none";
        else
            EXPECT_EQ(r.body["metadata"].value("remainingItemCount", -1), remaining[page]) << "page " << page;
        for (const auto& item : r.body["items"])
            names.push_back(item["metadata"]["namespace"].get<std::string>() + "/" + item["metadata"]["name"].get<std::string>());
        if (!r.body["metadata"].contains("continue")) break;
        // The next request repeats the limit and adds the token from this page. A page without a
        // token is the last one and ends the loop just above.
        target = "/api/v1/configmaps?limit=3&continue=" + r.body["metadata"]["continue"].get<std::string>();
    }
    ASSERT_EQ(names.size(), 10u);
    // The first and last entries show that the pages together run through namespace a before
    // namespace b, and start and end where a single full list would.
    EXPECT_EQ(names.front(), "a/cm0");
    EXPECT_EQ(names.back(), "b/cm4");
    // With a selector the rest is not counted; within one namespace only that namespace is.
    for (const char* selected : {"/api/v1/configmaps?limit=3&labelSelector=parity", "/api/v1/configmaps?limit=3&fieldSelector=metadata.namespace%3Da"}) {
        // Both selections match more than three objects, ten by the label and five by the field,
        // so there is a next page and a token for it; just the count is left out.
        auto r = get(selected);
        ASSERT_EQ(r.status, 200) << selected;
        EXPECT_TRUE(r.body["metadata"].contains("continue")) << selected;
        EXPECT_FALSE(r.body["metadata"].contains("remainingItemCount")) << selected;
    }
    auto one_namespace = get("/api/v1/namespaces/a/configmaps?limit=2");
    ASSERT_EQ(one_namespace.status, 200);
    // Five objects in namespace a less the two on this page; the five in the other namespace are
    // not counted.
    EXPECT_EQ(one_namespace.body["metadata"].value("remainingItemCount", -1), 3);
}

// Three changes are made to one ConfigMap and then read back from history by watches that start
// before them. What a watch reports depends on its selector: an object that begins to match is
// ADDED and one that stops matching is DELETED, whatever the stored change was.
TEST_F(Store_, WatchesResumeFromHistoryAndFollowLabelSelections) {
    ASSERT_EQ(call("POST", "/api/v1/namespaces/default/configmaps", configmap("c", json::object()).dump()).status, 201);
    auto start = store.resource_version();
    ASSERT_EQ(merge(cm_path + "c", {{"metadata", {{"labels", {{"app", "x"}}}}}}).status, 200);
    ASSERT_EQ(merge(cm_path + "c", {{"metadata", {{"labels", {{"app", "y"}}}}}}).status, 200);
    ASSERT_EQ(call("DELETE", cm_path + "c").status, 200);

    // Opens a watch from start, notes the types of the events it is handed at once, and ends it
    // again. The type comes from the pair and not from the event, because the same stored change
    // can be MODIFIED to one watch and ADDED to another. The selector passed in must be a valid
    // one, since the parse result is dereferenced directly.
    auto history = [&](const std::string& selector) {
        WatchFilter f{"/configmaps", "default", *LabelSelector::parse(selector), {}};
        auto opened = store.open_watch(f, start, [](const EventPtr&) {});
        EXPECT_TRUE(opened);
        std::vector<std::string> types;
        for (const auto& [type, e] : opened->initial) types.push_back(type);
        store.unsubscribe(opened->subscription);
        return types;
    };
    EXPECT_EQ(history(""), (std::vector<std::string>{"MODIFIED", "MODIFIED", "DELETED"}));
    // For app=x the first change brings the label (ADDED), the second replaces it by y (DELETED),
    // and the real delete concerns an object already outside the selection, so it is not reported.
    // For app=y the first change is not reported, the second is ADDED and the delete is DELETED.
    EXPECT_EQ(history("app=x"), (std::vector<std::string>{"ADDED", "DELETED"})) << "into and out of the selection";
    EXPECT_EQ(history("app=y"), (std::vector<std::string>{"ADDED", "DELETED"}));

    ASSERT_EQ(call("POST", "/api/v1/namespaces/default/configmaps", configmap("d", json::object()).dump()).status, 201);
    // Without a version the watch begins with the present state and not with history. The first
    // ConfigMap is gone by now, so its changes and its delete do not appear, and the new one is
    // the single entry.
    auto fresh = store.open_watch({"/configmaps", "", {}, {}}, std::nullopt, [](const EventPtr&) {});
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->initial.size(), 1u) << "no resourceVersion: the current objects as ADDED";
    EXPECT_EQ(fresh->initial[0].first, "ADDED");
    EXPECT_EQ(fresh->initial[0].second->name, "d");
    store.unsubscribe(fresh->subscription);
}

class SmallHistory : public StoreFixture {
protected:
    // A history of three changes, so that a handful of writes is enough to outrun it.
    SmallHistory() : StoreFixture({}, {.history_limit = 3}) {}
};

// Five creates move the version from start to start + 5, and the history keeps the changes start +
// 3 to start + 5. A watch from start would need start + 1, which is gone, so it is refused with
// 410 and told the oldest version still kept: the current one less 2, that is start + 3.
TEST_F(SmallHistory, TooOldResourceVersionsAreExpired) {
    auto start = store.resource_version();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(call("POST", "/api/v1/namespaces/default/configmaps", configmap("c" + std::to_string(i), json::object()).dump()).status, 201);
    auto old = store.open_watch({"/configmaps", "", {}, {}}, start, [](const EventPtr&) {});
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().code, 410);
    EXPECT_EQ(old.error().reason, "Expired");
    EXPECT_EQ(old.error().message, "too old resource version: " + std::to_string(start) + " (" +
                                       std::to_string(store.resource_version() - 2) + ")");
    // The edge that still works: from the current version less 3, which is start + 2, the next
    // change needed is start + 3, the oldest one kept. The three kept changes are handed over.
    auto recent = store.open_watch({"/configmaps", "", {}, {}}, store.resource_version() - 3, [](const EventPtr&) {});
    ASSERT_TRUE(recent) << recent.error().message;
    EXPECT_EQ(recent->initial.size(), 3u);
}

class CreatingNamespaces : public StoreFixture {
protected:
    CreatingNamespaces() : StoreFixture({}, {.create_namespaces = true}) {}
};

// A write into a missing namespace makes it first; one whose name no namespace can have is
// refused, and stores nothing (the object once went into a namespace that was never made).
TEST_F(CreatingNamespaces, AWriteMakesItsNamespaceOrIsRefused) {
    ASSERT_EQ(call("POST", "/api/v1/namespaces/team/configmaps", configmap("c", json::object()).dump()).status, 201);
    EXPECT_EQ(get("/api/v1/namespaces/team").status, 200);
    // Each name breaks the rule for a namespace in its own way: capitals and an underscore, a byte
    // that is not UTF-8, and a dot, which a ConfigMap's name may hold but a namespace's may not.
    // They are put into the path as they stand, so %ff is decoded on the server's side.
    for (const char* ns : {"Bad_Name", "%ff", "a.b"}) {
        const std::string path = std::string("/api/v1/namespaces/") + ns + "/configmaps";
        auto created = call("POST", path, configmap("c", json::object()).dump());
        EXPECT_EQ(created.status, 422) << ns << ": " << created.body.dump();
        // The refusal is about the Namespace that would have to be made, not about the ConfigMap,
        // whose own name and content are valid.
        EXPECT_EQ(created.body["details"]["kind"], "Namespace") << ns;
        // Create and apply are both tried, since either can be the first write into a namespace.
        // The two reads after them show that neither the object nor the namespace was stored.
        auto applied = call("PATCH", path + "/c?fieldManager=x", configmap("c", json::object()).dump(),
                            "application/apply-patch+yaml");
        EXPECT_EQ(applied.status, 422) << ns << ": " << applied.body.dump();
        EXPECT_EQ(get(path + "/c").status, 404) << ns;
        EXPECT_EQ(get(std::string("/api/v1/namespaces/") + ns).status, 404) << ns;
    }
}

class WithoutRoutes : public StoreFixture {
protected:
    // The switch is a registry option, the first argument of the fixture; the store keeps its
    // defaults.
    WithoutRoutes() : StoreFixture({.openshift_routes = false}) {}
};

TEST_F(WithoutRoutes, TheRouteApiIsNotServed) {
    EXPECT_EQ(get("/apis/route.openshift.io/v1").status, 404);
    // The message is the one for a resource that the server has no notion of: with the option off,
    // a route is not "not found" by name, its whole type is missing.
    EXPECT_EQ(get("/apis/route.openshift.io/v1/namespaces/default/routes/r").body["message"],
              "the server could not find the requested resource");
    // The reply is held in a variable because the loop walks a reference into its body; before
    // C++23, a body taken straight from get() would be gone before the first step.
    const auto apis = get("/apis");
    for (const auto& g : apis.body["groups"]) EXPECT_NE(g["name"], "route.openshift.io");
}

TEST_F(Store_, TablesUsePrinterColumns) {
    ASSERT_EQ(call("POST", widgets, widget("w", {{"size", 3}}).dump()).status, 201);
    // The condition is written through /status, since a status sent with the create would be
    // dropped and the Ready column would have nothing to show.
    ASSERT_EQ(merge(widgets + "/w/status", {{"status", {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}}).status, 200);
    // The Accept header lists the Table form first and plain JSON as the fallback, and the server
    // answers with columns and rows in place of a list of objects.
    auto t = call("GET", widgets, "", "", "application/json;as=Table;v=v1;g=meta.k8s.io,application/json");
    ASSERT_EQ(t.status, 200) << t.body.dump();
    EXPECT_EQ(t.body["kind"], "Table");
    std::vector<std::string> names;
    for (const auto& c : t.body["columnDefinitions"]) names.push_back(c["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Name", "Size", "Ready", "Age"}));
    ASSERT_EQ(t.body["rows"].size(), 1u);
    EXPECT_EQ(t.body["rows"][0]["cells"][0], "w");
    // Cells keep the JSON type of the value: the size is the number 3, while the Ready cell is the
    // string "True" from the condition's status. The Age cell is not compared, as it depends on
    // the clock.
    EXPECT_EQ(t.body["rows"][0]["cells"][1], 3);
    EXPECT_EQ(t.body["rows"][0]["cells"][2], "True");
    EXPECT_EQ(t.body["rows"][0]["object"]["metadata"]["name"], "w");
}

// Valid keys are remembered from one check to the next; no answer may change for it, whether
// the key is among those remembered, pushed out by newer ones, or never valid.
TEST(QualifiedNames, AnswersDoNotDependOnWhatWasCheckedBefore) {
    // Eleven valid keys are checked one after the other in each round, so a key is met again after
    // ten other valid ones have been checked in between.
    const std::vector<std::string> valid = {"a", "app.kubernetes.io/name", "app.kubernetes.io/instance",
                                            "Mixed_Case.1", "x.y/z", "k1", "k2", "k3", "k4", "k5", "k6"};
    // The number beside each key is how many problems it has, which can be more than one: x/ has
    // an empty name part, which is reported as such and also fails the pattern. An invalid key
    // must give the same count in all three rounds, so having been checked once must not turn it
    // into a valid one.
    const std::vector<std::pair<std::string, std::size_t>> invalid = {
        {"", 2}, {"a b", 1}, {"x/", 2}, {"Example.com/a", 1}, {"a/b/c", 1}};
    for (int round = 0; round < 3; ++round) {
        for (const auto& key : valid) EXPECT_TRUE(qualified_name_problems(key).empty()) << key << " round " << round;
        for (const auto& [key, count] : invalid)
            EXPECT_EQ(qualified_name_problems(key).size(), count) << '"' << key << "\" round " << round;
    }
}

// Holds metadata to the rules for labels, annotations, finalizers, owner references and names,
// with the message texts in full. First comes the table of metadata on new ConfigMaps, then an
// update, nulls, object names, and the stricter names of namespaces and services. The update needs
// m0, the object made by the first row of the table.
TEST_F(Store_, ObjectMetadataFollowsTheServersRules) {
    // This text and the next are shared by several rows, which put their own lead-in before them,
    // such as "name part " or "prefix part ".
    const std::string qualified =
        "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
        "character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
        "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
    const std::string subdomain =
        "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
        "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
        "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
    // One character more than the 63 that a label value may have.
    const std::string long_value(64, 'x');
    const json owner = {{"apiVersion", "irc.hosting.dev/v1alpha1"}, {"kind", "ErgoNetwork"}, {"name", "n"},
                        {"uid", "u-1"}, {"controller", true}};
    // A second reference that differs from the first in its name and is a controller as well. Each
    // of the two is valid alone; it is the pair that breaks the rule.
    json second_owner = owner;
    second_owner["name"] = "m";
    struct Case {
        const char* name;
        json metadata;
        int status;
        // The causes' "field: message" texts in order, for a 422; the message, for a 400.
        std::vector<std::string> expected;
    };
    // Causes follow the sorted order of the keys, so a/b/c is reported before x/ though the row
    // names x/ first. Annotation keys are looser than label keys: Example.COM/Key passes as an
    // annotation, while a label with the prefix Example.com is refused. In the size row the value
    // alone is 256 * 1024 = 262144 bytes, exactly the limit, and the three bytes of its key take
    // the total over it.
    const Case cases[] = {
        {"what operators write", {{"labels", {{"app.kubernetes.io/name", "ergo"}, {"app.kubernetes.io/instance", "n"},
                                             {"empty", ""}, {"Mixed_Case.1", "Value_1.x"}}},
                                  {"annotations", {{"Example.COM/Key", "any text at all: {}"}}},
                                  {"finalizers", {"irc.hosting.dev/cleanup", "plain"}},
                                  {"ownerReferences", {owner}}},
         201, {}},
        {"label value with a space", {{"labels", {{"a", "b c"}}}}, 422,
         {"metadata.labels: Invalid value: \"b c\": a valid label must be an empty string or consist of alphanumeric "
          "characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
          "'my_value',  or '12345', regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')"}},
        {"label value too long", {{"labels", {{"a", long_value}}}}, 422,
         {"metadata.labels: Invalid value: \"" + long_value + "\": must be no more than 63 characters"}},
        {"label key with a space", {{"labels", {{"a b", "c"}}}}, 422,
         {"metadata.labels: Invalid value: \"a b\": name part " + qualified}},
        {"label key with an upper-case prefix", {{"labels", {{"Example.com/a", "c"}}}}, 422,
         {"metadata.labels: Invalid value: \"Example.com/a\": prefix part " + subdomain}},
        {"label key with an empty name and two slashes", {{"labels", {{"x/", "c"}, {"a/b/c", "d"}}}}, 422,
         {"metadata.labels: Invalid value: \"a/b/c\": a qualified name " + qualified +
              " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')",
          "metadata.labels: Invalid value: \"x/\": name part must be non-empty",
          "metadata.labels: Invalid value: \"x/\": name part " + qualified}},
        {"label value a number", {{"labels", {{"a", 5}}}}, 400, {"metadata.labels[a] must be a string"}},
        {"annotations not an object", {{"annotations", {"a"}}}, 400, {"metadata.annotations must be an object of strings"}},
        {"annotation key with a space", {{"annotations", {{"a b", "c"}}}}, 422,
         {"metadata.annotations: Invalid value: \"a b\": name part " + qualified}},
        {"annotations too large", {{"annotations", {{"big", std::string(256 * 1024, 'x')}}}}, 422,
         {"metadata.annotations: Too long: may not be more than 262144 bytes"}},
        {"owner reference without uid and version",
         {{"ownerReferences", {{{"apiVersion", "irc.hosting.dev/"}, {"kind", "ErgoNetwork"}, {"name", "n"}}}}}, 422,
         {"metadata.ownerReferences.apiVersion: Invalid value: \"irc.hosting.dev/\": version must not be empty",
          "metadata.ownerReferences.uid: Invalid value: \"\": uid must not be empty"}},
        {"two controllers", {{"ownerReferences", {owner, second_owner}}}, 422,
         {"metadata.ownerReferences: Invalid value: [\"ErgoNetwork/n\",\"ErgoNetwork/m\"]: Only one reference can "
          "have Controller set to true. Found \"true\" in references for ErgoNetwork/n and ErgoNetwork/m"}},
        {"two controllers, one of them without a kind", {{"ownerReferences", {owner, {{"apiVersion", "v1"}, {"kind", nullptr}, {"name", "x"}, {"uid", "u"}, {"controller", true}}}}}, 422,
         {"metadata.ownerReferences.kind: Invalid value: \"\": kind must not be empty",
          "metadata.ownerReferences: Invalid value: [\"ErgoNetwork/n\",\"/x\"]: Only one reference can have Controller "
          "set to true. Found \"true\" in references for ErgoNetwork/n and /x"}},
        {"owner reference controller not a boolean",
         {{"ownerReferences", {{{"apiVersion", "v1"}, {"kind", "K"}, {"name", "n"}, {"uid", "u"}, {"controller", "yes"}}}}},
         400, {"metadata.ownerReferences.controller must be a boolean"}},
        {"finalizer with a space", {{"finalizers", {"a b"}}}, 422,
         {"metadata.finalizers: Invalid value: \"a b\": name part " + qualified}},
        {"finalizer not a string", {{"finalizers", {1}}}, 400, {"metadata.finalizers must be a list of strings"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        json body = configmap("m" + std::to_string(n++), json::object());
        // update() adds the row's members to the metadata and leaves the name in place; assigning
        // the row's metadata would lose the name.
        body["metadata"].update(c.metadata);
        auto r = call("POST", "/api/v1/namespaces/default/configmaps", body.dump());
        // The text is cut because the row with large annotations could otherwise print a quarter
        // of a megabyte.
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.dump().substr(0, 400);
        expect_refusal(r, c.status, c.expected, c.name);
        if (c.status != 201) {
            // A refused create must leave nothing behind, whether it was stopped for a wrong type
            // or for a broken rule.
            EXPECT_EQ(get(cm_path + body["metadata"]["name"].get<std::string>()).status, 404) << c.name;
        }
    }
    // An update is held to the same rules, and a refused one changes nothing.
    json before = get(cm_path + "m0").body;
    auto r = merge(cm_path + "m0", {{"metadata", {{"labels", {{"app.kubernetes.io/name", "not ok"}}}}}});
    EXPECT_EQ(r.status, 422) << r.body.dump();
    // The whole object is compared, so a new version or a changed managed entry would show as well
    // as a changed label.
    EXPECT_EQ(get(cm_path + "m0").body, before);
    // Nulls among them are left out, as the server's typed record leaves them out.
    json nulls = configmap("nulls", json::object());
    // The members are there with the value null, which in JSON is not the same as missing; the
    // object that comes back must not have them at all.
    nulls["metadata"].update({{"labels", nullptr}, {"annotations", nullptr}, {"finalizers", nullptr}});
    auto with_nulls = call("POST", "/api/v1/namespaces/default/configmaps", nulls.dump());
    ASSERT_EQ(with_nulls.status, 201) << with_nulls.body.dump();
    for (const char* key : {"labels", "annotations", "finalizers"})
        EXPECT_FALSE(with_nulls.body["metadata"].contains(key)) << key;
    // So are the names of new objects: every dot-separated part starts and ends with an alphanumeric.
    for (const char* bad : {"a..b", "a-.b", "-a", "a_b", "A"}) {
        auto created = call("POST", "/api/v1/namespaces/default/configmaps", configmap(bad, json::object()).dump());
        EXPECT_EQ(created.status, 422) << bad;
        // json(bad).dump() puts the name in quotes, as the message does. In "a..b" the part
        // between the two dots is empty, and in "a-.b" the first part ends in a hyphen, so both
        // fail the same pattern that a capital letter or an underscore fails.
        EXPECT_EQ(created.body["details"]["causes"][0]["message"],
                  "Invalid value: " + json(bad).dump() + ": " + subdomain)
            << bad;
    }
    // The accepted counterpart: a hyphen inside a part, a dot between parts and a digit at the end
    // are all within the pattern.
    EXPECT_EQ(call("POST", "/api/v1/namespaces/default/configmaps", configmap("a-1.b2", json::object()).dump()).status,
              201);
    // Namespaces and services are named by single DNS labels; a service's starts with a letter.
    struct Named {
        const char* path;
        const char* kind;
        const char* name;
        const char* problem;  // nullptr: accepted
    };
    const char* label = "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and "
                        "must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex "
                        "used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
    const char* dns1035 = "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
                          "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or "
                          "'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";
    // The table below keeps a pointer into this string, so it must live as long as the table does.
    // Its 64 characters are one more than a label may have.
    const std::string long_label(64, 'a');
    // The same name can be good for one kind and bad for another: 1st passes as a namespace but
    // not as a service, whose name has to start with a letter. A name with a dot between its parts
    // is fine for a ConfigMap but fails for both kinds here.
    const Named named[] = {
        {"/api/v1/namespaces", "Namespace", "a.b", label},
        {"/api/v1/namespaces", "Namespace", "1st", nullptr},
        {"/api/v1/namespaces", "Namespace", long_label.c_str(), "must be no more than 63 characters"},
        {"/api/v1/namespaces/default/services", "Service", "1st", dns1035},
        {"/api/v1/namespaces/default/services", "Service", "a.b", dns1035},
        {"/api/v1/namespaces/default/services", "Service", "first", nullptr},
    };
    for (const auto& c : named) {
        json body = {{"apiVersion", "v1"}, {"kind", c.kind}, {"metadata", {{"name", c.name}}}};
        // kind is a char pointer, and comparing it with a string_view compares the characters,
        // where == between two pointers would compare addresses. A Service is given a port so that
        // a missing ports list does not add a refusal of its own to the one about the name.
        if (c.kind == std::string_view("Service")) body["spec"] = {{"ports", {{{"port", 80}}}}};
        auto created = call("POST", c.path, body.dump());
        if (!c.problem) {
            EXPECT_EQ(created.status, 201) << c.kind << " " << c.name << ": " << created.body.dump();
            continue;
        }
        EXPECT_EQ(created.status, 422) << c.kind << " " << c.name;
        EXPECT_EQ(created.body["details"]["causes"][0]["message"],
                  "Invalid value: " + json(c.name).dump() + ": " + c.problem)
            << c.kind << " " << c.name;
    }
}

// Mutated objects of every checked kind, by create, apply and merge patch: each gets an answer
// (an object or a Status), none throws, and the server still answers afterwards. (The cases such
// mutations found, sent at the server over the wire, are pinned in the tables above; under the
// sanitizer build this also watches the checks' memory.)
TEST_F(Store_, MutatedObjectsAlwaysGetAnAnswer) {
    // Each seed pairs a collection path with an object for it that has the members the checks look
    // at, such as selectors, ports, quantities and owner references. Mutation starts from these
    // fuller objects so that a changed body can still get past the first type checks and reach the
    // deeper ones.
    const std::vector<std::pair<std::string, json>> seeds = {
        {"/apis/example.kube-local.dev/v1alpha1/namespaces/default/widgets",
         widget("w", {{"size", 1}, {"rules", {{"mode", "fast"}, {"name", "ab"}, {"picks", {"a"}}}},
                      {"ports", {{{"name", "a"}, {"port", 1}}}}})},
        {"/apis/apps/v1/namespaces/default/deployments", json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
          "metadata":{"name":"d","labels":{"a":"b"},"ownerReferences":[{"apiVersion":"v1","kind":"K","name":"n","uid":"u","controller":true}]},
          "spec":{"replicas":1,"selector":{"matchLabels":{"a":"b"},"matchExpressions":[{"key":"a","operator":"In","values":["b"]}]},
            "template":{"metadata":{"labels":{"a":"b"}},"spec":{"volumes":[{"name":"v"}],"containers":[{"name":"c","image":"i",
              "ports":[{"name":"p","containerPort":80}],"env":[{"name":"E","valueFrom":{"secretKeyRef":{"name":"s","key":"k"}}}],
              "volumeMounts":[{"name":"v","mountPath":"/v"}],"resources":{"limits":{"memory":"1Gi"},"requests":{"memory":"1e3"}}}]}}}})")},
        {"/api/v1/namespaces/default/services", json::parse(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"s"},
          "spec":{"selector":{"a":"b"},"ports":[{"name":"a","port":1,"targetPort":"x"},{"name":"b","port":2,"targetPort":3}]}})")},
        {"/api/v1/namespaces/default/persistentvolumeclaims", json::parse(R"({"apiVersion":"v1","kind":"PersistentVolumeClaim",
          "metadata":{"name":"c"},"spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"1Gi"}}}})")},
        {"/api/v1/namespaces/default/configmaps", json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
          "metadata":{"name":"m","annotations":{"x/y":"z"},"finalizers":["a/b"]},"data":{"k":"v"},"binaryData":{"b":"AA=="}})")},
    };
    // Replacement values that a check could trip over: wrong types, empty and nested containers, a
    // negative number, strings that are no name, an exponent far out of range and a string of 300
    // characters, longer than a label may be.
    const json odd[] = {nullptr, true, 0, -1, 1.5, "", "a b", "..", "a/b/c", "1e99999", "-", json::array(), json::object(),
                        json::array({json::array()}), json{{"a", json::object()}}, std::string(300, 'x')};
    // A fixed seed, so that a failure comes up again on the next run with the same standard
    // library. The generator's numbers are set by the C++ standard, but those of
    // uniform_real_distribution are not, so another library can give other mutations.
    std::mt19937 random(7);
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(random) < p; };
    // Walks the value and returns a changed copy; the seed object stays as it is. At each step
    // there is a 12 percent chance of returning an odd value instead, and once depth is above 6
    // this is certain, which also bounds the recursion. It is a std::function because the lambda
    // has to call itself through a name that it can capture.
    std::function<json(const json&, int)> mutate = [&](const json& v, int depth) -> json {
        if (depth > 6 || chance(0.12)) return odd[random() % std::size(odd)];
        if (v.is_object()) {
            json out = json::object();
            for (const auto& [k, member] : v.items()) {
                // A member is left out one time in ten; of those that stay, about half are mutated
                // and the others copied. Missing members and wrong ones can therefore meet in one
                // object.
                if (chance(0.1)) continue;
                out[k] = chance(0.5) ? mutate(member, depth + 1) : member;
            }
            if (chance(0.05)) out["zz"] = odd[random() % std::size(odd)];
            return out;
        }
        if (v.is_array()) {
            json out = json::array();
            for (const auto& item : v) out.push_back(mutate(item, depth + 1));
            // Repeats the first item, which gives lists that can hold the same name or key twice.
            // An empty list gets a null item instead, as front() needs an item to return.
            if (chance(0.2)) out.push_back(out.empty() ? json(nullptr) : out.front());
            return out;
        }
        return v;
    };
    const char* types[] = {"application/json", apply_type, merge_type};
    for (int i = 0; i < 1500; ++i) {
        // The choice of seed, the mutation and the verb all draw from the same generator, so
        // adding a seed, an odd value or one more draw changes each body that comes after it.
        const auto& [path, seed] = seeds[random() % seeds.size()];
        json body = mutate(seed, 0);
        // Forty names for 1500 rounds, so names come back: later applies and merge patches can
        // meet objects that earlier rounds stored, and creates can meet names already taken.
        const std::string name = "f" + std::to_string(i % 40);
        // A mutated body need not be an object, and operator[] with a key throws on a number, a
        // string or a list, so that is asked first. If metadata was left out, the lookup adds it
        // as null, and the body is sent that way. Where there is metadata, the name is made to
        // agree with the path used for apply and merge patch.
        if (body.is_object() && body["metadata"].is_object()) body["metadata"]["name"] = name;
        const int verb = static_cast<int>(random() % 3);
        Answer r;
        // The result is declared before the macro, because a variable made inside its statement
        // would not be visible afterwards. If the handler throws, the test ends here and prints
        // the body that caused it.
        ASSERT_NO_THROW(r = verb == 0 ? call("POST", path, body.dump())
                            : verb == 1 ? call("PATCH", path + "/" + name + "?fieldManager=f&force=true", body.dump(), types[1])
                                        : call("PATCH", path + "/" + name, body.dump(), types[2]))
            << body.dump();
        // Refusals are fine here; a 5xx is not, and neither is the 0 that call() gives for a
        // watch.
        EXPECT_TRUE(r.status >= 200 && r.status < 500) << r.status << " for " << body.dump() << ": " << r.body.dump();
        if (r.status >= 400) {
            EXPECT_EQ(r.body["kind"], "Status") << body.dump();
        }
    }
    EXPECT_EQ(get("/version").status, 200);
}

TEST_F(Store_, ACrdWhoseSchemaKeywordsHaveOddTypesStillRegisters) {
    // A CRD may carry anything; keywords of the wrong type are not held against objects, and
    // neither its registration nor a write of its objects fails for them.
    const json crd = example_crd("Odd", "odds", R"({
      "type": "object", "required": "spec", "x-kubernetes-validations": [5, {"rule": 7}, {"rule": "self.spec.n > 0", "message": 1}],
      "properties": {"spec": {"type": 5, "x-kubernetes-int-or-string": "yes", "maxLength": "x", "pattern": "(",
        "x-kubernetes-list-type": 1, "x-kubernetes-list-map-keys": "name", "exclusiveMinimum": "no",
        "properties": {"n": {"type": "integer", "minimum": "one"}}}}})");
    // The definition mixes broken keywords with sound ones: of the three entries under
    // x-kubernetes-validations one is a number, one has a number as its rule, and the third is a
    // real rule whose message is not text. Registration must accept the lot, and the writes below
    // show which part still has effect.
    auto registered = call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd.dump());
    ASSERT_EQ(registered.status, 201) << registered.body.dump();
    const std::string odds = "/apis/example.kube-local.dev/v1/namespaces/default/odds";
    auto odd = call("POST", odds, R"({"apiVersion":"example.kube-local.dev/v1","kind":"Odd","metadata":{"name":"o"},"spec":{"n":1}})");
    // Accepted although spec stands under a type of 5, a pattern that does not compile and a
    // maxLength in letters, and n has a minimum in words: a keyword that cannot be read sets no
    // limit.
    EXPECT_EQ(odd.status, 201) << odd.body.dump();
    auto refused = call("POST", odds, R"({"apiVersion":"example.kube-local.dev/v1","kind":"Odd","metadata":{"name":"p"},"spec":{"n":0}})");
    EXPECT_EQ(refused.status, 422) << refused.body.dump();
    // An n of 0 breaks the one usable rule. The cause has the field <nil>, as the rule belongs to
    // the root of the schema, and since its message is the number 1 the text falls back to "failed
    // rule: " and the rule itself.
    expect_refusal(refused, 422, {"<nil>: Invalid value: \"object\": failed rule: self.spec.n > 0"}, "the rule that compiles");
}

// Writes widgets whose spec.rules break one limit after another and compares the causes word for
// word, in order. The second half looks at what was stored: nulls, defaults, who owns defaults,
// unique list keys, and the same checks on merge patch and apply. That half reads r0, r1 and r11,
// which are rows of the table by position.
TEST_F(Store_, CustomResourcesAreHeldToTheirSchema) {
    struct Case {
        const char* name;
        json rules;  // spec.rules of a new widget
        std::vector<std::string> expected;  // "field: message" per cause; empty: accepted
    };
    // The limits show in the messages: mode is required and is fast or slow, name has 1 to 5
    // lower-case letters, count runs from 1 to 10, ratio is above 0 in steps of 0.5, and picks is
    // a set of 1 or 2. One value can break two limits and then gives two causes, as Abcdef does
    // with its six letters and its capital. Members are reported in alphabetical order, so count
    // comes before mode.
    const Case cases[] = {
        {"everything within bounds",
         {{"mode", "fast"}, {"name", "abc"}, {"count", 10}, {"ratio", 1.5}, {"size", "1Gi"}, {"picks", {"a", "b"}},
          {"note", nullptr}},
         {}},
        {"int-or-string as a number", {{"mode", "slow"}, {"size", 3}}, {}},
        {"a required member missing", {{"name", "abc"}}, {"spec.rules.mode: Required value"}},
        {"not in the enum", {{"mode", "medium"}},
         {R"(spec.rules.mode: Unsupported value: "medium": supported values: "fast", "slow")"}},
        {"wrong types", {{"mode", 1}, {"count", "two"}, {"size", true}},
         {R"(spec.rules.count: Invalid value: "string": spec.rules.count in body must be of type integer: "string")",
          R"(spec.rules.mode: Invalid value: "integer": spec.rules.mode in body must be of type string: "integer")",
          R"(spec.rules.size: Invalid value: "boolean": spec.rules.size in body must be of type integer,string: "boolean")"}},
        {"string bounds and pattern", {{"mode", "fast"}, {"name", "Abcdef"}},
         {"spec.rules.name: Too long: may not be more than 5 bytes",
          R"(spec.rules.name: Invalid value: "Abcdef": spec.rules.name in body should match '^[a-z]+$')"}},
        {"an empty name", {{"mode", "fast"}, {"name", ""}},
         {R"(spec.rules.name: Invalid value: "": spec.rules.name in body should be at least 1 chars long)",
          R"(spec.rules.name: Invalid value: "": spec.rules.name in body should match '^[a-z]+$')"}},
        {"number bounds", {{"mode", "fast"}, {"count", 11}, {"ratio", 0}},
         {"spec.rules.count: Invalid value: 11: spec.rules.count in body should be less than or equal to 10",
          "spec.rules.ratio: Invalid value: 0: spec.rules.ratio in body should be greater than 0"}},
        {"not a multiple", {{"mode", "fast"}, {"count", 0}, {"ratio", 0.7}},
         {"spec.rules.count: Invalid value: 0: spec.rules.count in body should be greater than or equal to 1",
          "spec.rules.ratio: Invalid value: 0.7: spec.rules.ratio in body should be a multiple of 0.5"}},
        {"item counts and a repeated set item", {{"mode", "fast"}, {"picks", {"a", "a", "b"}}},
         {"spec.rules.picks: Too many: 3: must have at most 2 items", R"(spec.rules.picks[1]: Duplicate value: "a")"}},
        {"too few items", {{"mode", "fast"}, {"picks", json::array()}},
         {"spec.rules.picks: Invalid value: 0: spec.rules.picks in body should have at least 1 items"}},
        {"a null where none is allowed is dropped", {{"mode", "fast"}, {"name", nullptr}}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The name follows from the row's position, so a row put in front of the others would
        // shift the objects read after the loop: r0 is the row within bounds, r1 the one with size
        // as a number, and r11 the one with a null name.
        const std::string name = "r" + std::to_string(n++);
        auto r = call("POST", widgets, widget(name, {{"rules", c.rules}}).dump());
        if (c.expected.empty()) {
            EXPECT_EQ(r.status, 201) << c.name << ": " << r.body.dump();
            continue;
        }
        EXPECT_EQ(r.status, 422) << c.name << ": " << r.body.dump();
        expect_refusal(r, 422, c.expected, c.name);
        EXPECT_EQ(get(widgets + "/" + name).status, 404) << c.name;
    }
    EXPECT_FALSE(get(widgets + "/r11").body["spec"]["rules"].contains("name")) << "the null was dropped";
    EXPECT_TRUE(get(widgets + "/r0").body["spec"]["rules"].contains("note")) << "a nullable member keeps its null";
    // Defaults fill absent members where their parent is there, and never make a parent appear.
    json r1 = get(widgets + "/r1").body["spec"]["rules"];
    // This widget was sent with mode and size alone, and level got its default of 3. flags has a
    // default inside it, but flags itself was not sent, so it stays away.
    EXPECT_EQ(r1["level"], 3);
    EXPECT_FALSE(r1.contains("flags"));
    auto flagged = call("POST", widgets, widget("flagged", {{"rules", {{"mode", "fast"}, {"level", 1}, {"flags", json::object()}}}}).dump());
    ASSERT_EQ(flagged.status, 201) << flagged.body.dump();
    // Here flags is sent empty, so the parent exists and on is filled in as true.
    EXPECT_EQ(flagged.body["spec"]["rules"]["flags"], json({{"on", true}}));
    EXPECT_EQ(flagged.body["spec"]["rules"]["level"], 1) << "a value given stays";
    // An applier owns what it applied, not the defaults the server added.
    auto applied_new = apply(widgets + "/applied", widget("applied", {{"rules", {{"mode", "fast"}}}}), "m");
    ASSERT_EQ(applied_new.status, 201) << applied_new.body.dump();
    EXPECT_EQ(applied_new.body["spec"]["rules"]["level"], 3);
    // The entry "." stands for the rules object itself, and f:mode for the member that was sent.
    // level is in the object but not in the entry, so another manager can set it without a
    // conflict with this one.
    EXPECT_EQ(fields_of(applied_new.body, "m")["f:spec"]["f:rules"], json({{".", json::object()}, {"f:mode", json::object()}}));
    // A map list's keys are unique, and a merge patch, an update and an apply are held to the
    // schema as a create is.
    auto dup = call("POST", widgets,
                    widget("dup", {{"ports", {{{"name", "a"}, {"port", 1}}, {{"name", "a"}, {"port", 2}}}}}).dump());
    // ports is keyed by name, so two items named a clash although their port numbers differ. The
    // cause points at the second one, index 1, and shows the key and not the whole item.
    EXPECT_EQ(dup.status, 422) << dup.body.dump();
    expect_refusal(dup, 422, {R"(spec.ports[1]: Duplicate value: {"name":"a"})"}, "duplicate map key");
    auto patched = merge(widgets + "/r0", {{"spec", {{"rules", {{"count", 99}}}}}});
    EXPECT_EQ(patched.status, 422) << patched.body.dump();
    // Force settles conflicts between managers and nothing more: a count given as text is still
    // refused. The merge patch before it fails on the upper bound, 99 against 10, and the check
    // below finds the 10 that r0 was created with.
    auto applied = apply(widgets + "/r0", widget("r0", {{"rules", {{"mode", "fast"}, {"count", "x"}}}}), "other", true);
    EXPECT_EQ(applied.status, 422) << applied.body.dump();
    EXPECT_EQ(get(widgets + "/r0").body["spec"]["rules"]["count"], 10);
}

// Starts from one valid object for each of three kinds, and most rows apply a merge patch that
// breaks something in it. After the table come an apply and an update of d0, the deployment stored
// by the first row, to show that the rules are applied to the merged object and not to the body as
// sent.
TEST_F(Store_, DeploymentsServicesAndClaimsAreCheckedAsOnACluster) {
    const json deployment = json::parse(R"({
      "apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
      "spec": {"replicas": 1, "strategy": {"type": "Recreate"},
        "selector": {"matchLabels": {"app": "ergo"}, "matchExpressions": [{"key": "tier", "operator": "Exists"}]},
        "template": {"metadata": {"labels": {"app": "ergo", "tier": "irc"}},
          "spec": {"volumes": [{"name": "config", "configMap": {"name": "d-config"}}, {"name": "data", "emptyDir": {}}],
            "containers": [{"name": "ergo", "image": "ergo:2",
              "ports": [{"name": "ircs-6697", "containerPort": 6697, "protocol": "TCP"}],
              "env": [{"name": "ERGO__OPERS", "value": "{}"},
                      {"name": "SECRET", "valueFrom": {"secretKeyRef": {"name": "s", "key": "k"}}}],
              "volumeMounts": [{"name": "config", "mountPath": "/etc/ergo"}, {"name": "data", "mountPath": "/data"}]}]}}}})");
    const json service = json::parse(R"({
      "apiVersion": "v1", "kind": "Service", "metadata": {"name": "s"},
      "spec": {"selector": {"app": "ergo"},
        "ports": [{"name": "ircs-6697", "port": 6697, "targetPort": "ircs-6697"}, {"name": "irc", "port": 6667, "targetPort": 6667}]}})");
    const json claim = json::parse(R"({
      "apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": "c"},
      "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "1Gi"}}}})");
    struct Case {
        const char* name;
        // A reference and not a copy: the loop compares its address with those of the base objects
        // to find the path and the plural for the row.
        const json& base;
        json patch;  // a JSON merge patch on the valid object
        int status;
        std::vector<std::string> expected;  // "field: message" per cause for a 422, the message for a 400
    };
    // A merge patch replaces an array whole, so a change to one container has to send the full
    // list. This helper wraps such a list in its path from spec down, and the next one copies the
    // valid container, sets one member in it and wraps the copy, so that the rest of the container
    // stays valid.
    auto containers = [&](const json& changed) { return json{{"spec", {{"template", {{"spec", {{"containers", changed}}}}}}}}; };
    json c0 = deployment["spec"]["template"]["spec"]["containers"][0];
    auto with = [&](const char* key, const json& value) {
        json c = c0;
        c[key] = value;
        return containers(json::array({c}));
    };
    const std::string at = "spec.template.spec.containers[0]";
    // A null in a patch removes the member, as in the row without a selector. Quantities are
    // compared by value and not as text: a request of 999M fits a limit of 1e9, and 100000Mi fits
    // 1.5Ti, which is 1572864Mi, while 2Gi does not fit 1Gi. In the row with three service ports
    // the first needs a name; the service in the test above, with a single unnamed port, is
    // accepted.
    const Case cases[] = {
        {"a valid deployment", deployment, json::object(), 201, {}},
        {"no selector", deployment, {{"spec", {{"selector", nullptr}}}}, 422, {"spec.selector: Required value"}},
        {"selector that misses the template", deployment, {{"spec", {{"selector", {{"matchLabels", {{"app", "other"}}}}}}}}, 422,
         {R"(spec.template.metadata.labels: Invalid value: {"app":"ergo","tier":"irc"}: `selector` does not match template `labels`)"}},
        {"expression that misses the template", deployment,
         {{"spec", {{"selector", {{"matchExpressions", {{{"key", "tier"}, {"operator", "NotIn"}, {"values", {"irc"}}}}}}}}}}, 422,
         {R"(spec.template.metadata.labels: Invalid value: {"app":"ergo","tier":"irc"}: `selector` does not match template `labels`)"}},
        {"no containers", deployment, containers(json::array()), 422, {"spec.template.spec.containers: Required value"}},
        {"container without image and a bad name", deployment, containers({{{"name", "Ergo"}}}), 422,
         {at + ".name: Invalid value: \"Ergo\": a lowercase RFC 1123 label must consist of lower case alphanumeric "
               "characters or '-', and must start and end with an alphanumeric character (e.g. 'my-name',  or "
               "'123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')",
          at + ".image: Required value"}},
        {"port name too long and port out of range", deployment,
         with("ports", {{{"name", "ircs-with-a-long-name"}, {"containerPort", 70000}}}), 422,
         {at + ".ports[0].containerPort: Invalid value: 70000: must be between 1 and 65535, inclusive",
          at + ".ports[0].name: Invalid value: \"ircs-with-a-long-name\": must be no more than 15 characters"}},
        {"duplicate port names", deployment,
         with("ports", {{{"name", "irc"}, {"containerPort", 6667}}, {{"name", "irc"}, {"containerPort", 6668}}}), 422,
         {at + ".ports[1].name: Duplicate value: \"irc\""}},
        {"port name without a letter", deployment, with("ports", {{{"name", "6667"}, {"containerPort", 6667}}}), 422,
         {at + ".ports[0].name: Invalid value: \"6667\": must contain at least one letter (a-z)"}},
        {"unsupported protocol", deployment, with("ports", {{{"containerPort", 6667}, {"protocol", "tcp"}}}), 422,
         {at + ".ports[0].protocol: Unsupported value: \"tcp\": supported values: \"SCTP\", \"TCP\", \"UDP\""}},
        {"port number as text", deployment, with("ports", {{{"containerPort", "6667"}}}), 400,
         {at + ".ports[0].containerPort has the wrong type"}},
        {"environment variable names", deployment,
         with("env", {{{"name", "1ST"}, {"value", "x"}}, {{"name", "S"}, {"valueFrom", {{"secretKeyRef", {{"name", "s"}}}}}}}),
         422,
         {at + ".env[0].name: Invalid value: \"1ST\": a valid environment variable name must consist of alphabetic "
               "characters, digits, '_', '-', or '.', and must not start with a digit (e.g. 'my.env-name',  or "
               "'MY_ENV.NAME',  or 'MyEnvName1', regex used for validation is '[-._a-zA-Z][-._a-zA-Z0-9]*')",
          at + ".env[1].valueFrom.secretKeyRef.key: Required value"}},
        {"mount of a missing volume, a mount path twice", deployment,
         with("volumeMounts", {{{"name", "tls"}, {"mountPath", "/tls"}}, {{"name", "data"}, {"mountPath", "/tls"}}}), 422,
         {at + ".volumeMounts[0].name: Not found: \"tls\"",
          at + ".volumeMounts[1].mountPath: Invalid value: \"/tls\": must be unique"}},
        {"rolling update settings with Recreate", deployment,
         {{"spec", {{"strategy", {{"type", "Recreate"}, {"rollingUpdate", {{"maxSurge", 1}}}}}}}}, 422,
         {"spec.strategy.rollingUpdate: Forbidden: may not be specified when strategy `type` is 'Recreate'"}},
        {"selector expression that is no object", deployment, {{"spec", {{"selector", {{"matchExpressions", {"tier"}}}}}}},
         400, {"spec.selector.matchExpressions[0] has the wrong type"}},
        {"negative replicas", deployment, {{"spec", {{"replicas", -1}}}}, 422,
         {"spec.replicas: Invalid value: -1: must be greater than or equal to 0"}},
        {"a valid service", service, json::object(), 201, {}},
        {"service without ports", service, {{"spec", {{"ports", json::array()}}}}, 422, {"spec.ports: Required value"}},
        {"service ports unnamed, named twice, out of range", service,
         {{"spec", {{"ports", {{{"port", 1}}, {{"name", "a"}, {"port", 0}}, {{"name", "a"}, {"port", 2}, {"targetPort", "x--y"}}}}}}},
         422,
         {"spec.ports[0].name: Required value", "spec.ports[1].port: Invalid value: 0: must be between 1 and 65535, inclusive",
          "spec.ports[2].name: Duplicate value: \"a\"",
          "spec.ports[2].targetPort: Invalid value: \"x--y\": must not contain consecutive hyphens"}},
        {"service selector with a bad value", service, {{"spec", {{"selector", {{"app", "a b"}}}}}}, 422,
         {"spec.selector: Invalid value: \"a b\": a valid label must be an empty string or consist of alphanumeric "
          "characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
          "'my_value',  or '12345', regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')"}},
        {"requests above limits", deployment,
         with("resources", {{"limits", {{"memory", "1Gi"}, {"cpu", 1}}}, {"requests", {{"memory", "2Gi"}, {"cpu", "500m"}}}}),
         422, {at + ".resources.requests: Invalid value: \"2Gi\": must be less than or equal to memory limit of 1Gi"}},
        {"negative request", deployment, with("resources", {{"requests", {{"cpu", "-1"}}}}), 422,
         {at + ".resources.requests[cpu]: Invalid value: \"-1\": must be greater than or equal to 0"}},
        {"quantity that is none", deployment, with("resources", {{"limits", {{"memory", "lots"}}}}), 400,
         {at + ".resources.limits[memory]: quantities must match the regular expression "
               "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"}},
        {"quantities in every form", deployment,
         with("resources", {{"limits", {{"memory", "1e9"}, {"cpu", "2"}, {"ephemeral-storage", "1.5Ti"}}},
                            {"requests", {{"memory", "999M"}, {"cpu", 2}, {"ephemeral-storage", "100000Mi"}}}}),
         201, {}},
        {"a valid claim", claim, json::object(), 201, {}},
        {"claim without access modes or storage", claim, {{"spec", {{"accessModes", nullptr}, {"resources", nullptr}}}}, 422,
         {"spec.accessModes: Required value: at least 1 access mode is required", "spec.resources[storage]: Required value"}},
        {"claim with an unknown mode and no room", claim,
         {{"spec", {{"accessModes", {"ReadWriteSometimes"}}, {"resources", {{"requests", {{"storage", "0"}}}}}}}}, 422,
         {"spec.accessModes: Unsupported value: \"ReadWriteSometimes\": supported values: \"ReadOnlyMany\", "
          "\"ReadWriteMany\", \"ReadWriteOnce\", \"ReadWriteOncePod\"",
          "spec.resources[storage]: Invalid value: \"0\": must be greater than zero"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // merge_patch() works in place, so it is given a copy; the base objects are used again by
        // later rows.
        json body = c.base;
        body.merge_patch(c.patch);
        const bool is_deployment = &c.base == &deployment;
        const std::string plural = is_deployment ? "deployments" : &c.base == &service ? "services" : "persistentvolumeclaims";
        // The first letter of the plural and the row number, so that names do not clash. The first
        // row, a valid deployment, becomes d0, which the checks after the loop read, so that row
        // has to stay first.
        body["metadata"]["name"] = plural.substr(0, 1) + std::to_string(n++);
        const std::string path = (is_deployment ? "/apis/apps/v1" : "/api/v1") + std::string("/namespaces/default/") + plural;
        auto r = call("POST", path, body.dump());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.dump().substr(0, 600);
        expect_refusal(r, c.status, c.expected, c.name);
    }
    // Applies and updates are held to the same rules, and a refused one changes nothing.
    json before = get("/apis/apps/v1/namespaces/default/deployments/d0").body;
    json drop_image = deployment;
    drop_image["metadata"]["name"] = "d0";
    drop_image["spec"]["template"]["spec"]["containers"][0].erase("image");
    auto applied = apply("/apis/apps/v1/namespaces/default/deployments/d0", drop_image, "other");
    // A create with this body would be refused for its missing image. Containers merge by name, so
    // the image owned by the first manager is still in the merged object, and that object is what
    // gets checked.
    EXPECT_EQ(applied.status, 200) << "another manager's image stays: " << applied.body.dump().substr(0, 400);
    auto unlabelled = merge("/apis/apps/v1/namespaces/default/deployments/d0",
                            {{"spec", {{"template", {{"metadata", {{"labels", nullptr}}}}}}}});
    // The patch is sound by itself, but it takes away the labels that the selector asks for, app
    // and tier, so the result breaks the rule that a deployment's selector matches its template.
    EXPECT_EQ(unlabelled.status, 422) << unlabelled.body.dump().substr(0, 400);
    // Just spec is compared: the accepted apply was made by another manager and may have changed
    // the managed entries and the version in the metadata.
    EXPECT_EQ(get("/apis/apps/v1/namespaces/default/deployments/d0").body["spec"], before["spec"]);
}

// Covers what the server fills in by itself: the name from generateName, the uid, the creation
// time, the version and the managed entry. A second create with the same prefix checks that the
// uid is a new one, and a patch checks that the uid stays while the version moves.
TEST_F(Store_, GenerateNameAndUpdateBookkeeping) {
    auto r = call("POST", "/api/v1/namespaces/default/configmaps",
                  R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"generateName":"job-"}})");
    ASSERT_EQ(r.status, 201) << r.body.dump();
    std::string name = r.body["metadata"]["name"];
    // The prefix has 4 characters and the server adds 5 of its own, which makes 9.
    EXPECT_TRUE(name.starts_with("job-") && name.size() == 9) << name;
    // The 4 that opens the third group is the UUID version, and the 8, 9, a or b that opens the
    // fourth is its variant, so a plain run of random hex digits would usually fail here.
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string uid = r.body["metadata"]["uid"];
    EXPECT_TRUE(std::regex_match(uid, uuid_v4)) << uid;
    auto other = call("POST", "/api/v1/namespaces/default/configmaps",
                      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"generateName":"job-"}})");
    EXPECT_NE(other.body["metadata"]["uid"], uid);
    EXPECT_TRUE(r.body["metadata"].contains("creationTimestamp"));
    auto updated = call("PATCH", cm_path + name, R"({"data":{"k":"v"}})", merge_type);
    ASSERT_EQ(updated.status, 200);
    EXPECT_EQ(updated.body["metadata"]["uid"], r.body["metadata"]["uid"]);
    // No fieldManager was given, so the manager comes from the user agent store-test/1.0, cut at
    // the slash. The patch is recorded under the operation Update and owns k, the one key it set.
    EXPECT_EQ(fields_of(updated.body, "store-test", "Update")["f:data"], json::parse(R"({"f:k":{}})"));
    EXPECT_NE(rv_of(updated.body), rv_of(r.body));
}

}  // namespace
}  // namespace kube_local::test
