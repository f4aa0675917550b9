/*
 * Checks the records and the JSON code under them: decoding and encoding each kind, the error
 * texts for bad input, list and watch envelopes, string and base64 handling, and the fast parser.
 * nlohmann's own parse and dump serve as the reference almost throughout, so most tests state a
 * rule by agreement with them. Where dump cannot serve, as with bytes that are not UTF-8, the
 * expected text is written out. A record is taken through its tree, its directly written text and
 * a parsed document, and the results have to match.
 */
#include "kube/core/records.hpp"
#include "kube/core/decode.hpp"
#include "kube/core/json_parse.hpp"
#include "kube/core/text_scan.hpp"

#include <gtest/gtest.h>

namespace kube {
namespace {

using nlohmann::json;

// Each case: a record type's JSON as a server would send it; decoding then encoding must give
// the same JSON back, member for member.
template <typename T>
void expect_round_trip(const char* name, const json& wire) {
    SCOPED_TRACE(name);
    auto decoded = decode<T>(wire);
    // The record is dereferenced in the lines below, so a failed decode has to end the function
    // here.
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // Trees compare without regard to the order in which members were written, so the wire text
    // may list them in a readable order.
    EXPECT_EQ(encode(*decoded), wire);
    // The text written without the tree is the same JSON.
    EXPECT_EQ(json::parse(encode_text(*decoded)), wire);
    // Comparing JSON alone would miss a record field that encode leaves out and that the wire text
    // does not mention; comparing the records closes the circle.
    auto again = decode<T>(encode(*decoded));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *decoded);
    // Read from a parsed document, the record is the same.
    auto from_doc = decode<T>(JsonDoc::of(wire).root());
    ASSERT_TRUE(from_doc.has_value()) << from_doc.error();
    EXPECT_EQ(*from_doc, *decoded);
}

TEST(Records, RoundTripEveryKind) {
    // A wire text here may only hold members the record knows, since others are dropped on
    // decoding and the comparison would fail. It also needs apiVersion and kind, because encoding
    // writes them even when they were not set.
    expect_round_trip<Secret>("secret", json::parse(R"({
        "apiVersion":"v1","kind":"Secret",
        "metadata":{"name":"demo-db","namespace":"tenant","uid":"u-1","resourceVersion":"7","generation":1,
                    "creationTimestamp":"2026-01-02T03:04:05Z","labels":{"app":"demo"},
                    "annotations":{"example.com/x":"y"},"finalizers":["a/b"],
                    "ownerReferences":[{"apiVersion":"irc.hosting.dev/v1alpha1","kind":"SojuBouncer",
                                        "name":"demo","uid":"u-0","controller":true,"blockOwnerDeletion":true}],
                    "managedFields":[{"manager":"m","operation":"Apply","fieldsV1":{"f:data":{}}}]},
        "data":{"password":"aHVudGVyMg=="},"type":"Opaque"})"));
    expect_round_trip<ConfigMap>("configmap", json::parse(R"({
        "apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"},
        "data":{"config":"listen ircs://\n"},"binaryData":{"blob":"AAEC/w=="}})"));
    // The two ports cover both forms of targetPort, a name and a number, and the empty
    // loadBalancer object has to come back as an empty object and not vanish.
    expect_round_trip<Service>("service", json::parse(R"({
        "apiVersion":"v1","kind":"Service","metadata":{"name":"s"},
        "spec":{"type":"ClusterIP","selector":{"app":"s"},"clusterIP":"10.0.0.1",
                "ports":[{"name":"irc","port":6697,"targetPort":"irc","protocol":"TCP"},
                         {"name":"ws","port":80,"targetPort":8080,"protocol":"TCP"}]},
        "status":{"loadBalancer":{}}})"));
    expect_round_trip<PersistentVolumeClaim>("pvc", json::parse(R"({
        "apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"n-data"},
        "spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"1Gi"}},
                "storageClassName":"fast"},
        "status":{"phase":"Bound","capacity":{"storage":"1Gi"}}})"));
    // Covers one example of each choice the pod spec offers here: three probes with three
    // different handlers, four volumes with four different sources, and a variable given by value
    // next to one taken from a secret. For the volume tmp, the empty emptyDir object is all that
    // says what kind of volume it is, so losing it would change the meaning.
    expect_round_trip<Deployment>("deployment", json::parse(R"({
        "apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","generation":3},
        "spec":{"replicas":1,"selector":{"matchLabels":{"app":"d"}},
                "strategy":{"type":"Recreate"},
                "template":{"metadata":{"labels":{"app":"d"},"annotations":{"config-hash":"0123456789abcdef"}},
                  "spec":{
                    "securityContext":{"fsGroup":1000,"runAsUser":1000,"runAsGroup":1000,"runAsNonRoot":true,
                                       "seccompProfile":{"type":"RuntimeDefault"}},
                    "containers":[{"name":"soju","image":"soju:1","command":["soju"],"args":["-config","/etc/soju"],
                      "env":[{"name":"A","value":"1"},
                             {"name":"PW","valueFrom":{"secretKeyRef":{"name":"d-db","key":"password"}}}],
                      "ports":[{"name":"irc","containerPort":6697,"protocol":"TCP"}],
                      "volumeMounts":[{"name":"config","mountPath":"/etc/soju","readOnly":true}],
                      "resources":{"limits":{"memory":"128Mi"},"requests":{"cpu":"100m"}},
                      "readinessProbe":{"tcpSocket":{"port":"irc"},"periodSeconds":5},
                      "livenessProbe":{"httpGet":{"path":"/healthz","port":8080,"scheme":"HTTP"}},
                      "startupProbe":{"exec":{"command":["true"]}},
                      "securityContext":{"allowPrivilegeEscalation":false,"readOnlyRootFilesystem":true,
                                         "capabilities":{"drop":["ALL"]}}}],
                    "volumes":[{"name":"config","configMap":{"name":"d"}},
                               {"name":"tls","secret":{"secretName":"d-tls","optional":true}},
                               {"name":"data","persistentVolumeClaim":{"claimName":"d-data"}},
                               {"name":"tmp","emptyDir":{}}]}}},
        "status":{"observedGeneration":3,"readyReplicas":1,
                  "conditions":[{"type":"Available","status":"True"}]}})"));
    // isCA is given as false to show that a false value is written back; leaving it out would make
    // it look as if it had not been set.
    expect_round_trip<Certificate>("certificate", json::parse(R"({
        "apiVersion":"cert-manager.io/v1","kind":"Certificate","metadata":{"name":"demo","namespace":"tenant"},
        "spec":{"secretName":"demo-tls","dnsNames":["irc.customer.example"],
                "issuerRef":{"name":"letsencrypt","kind":"ClusterIssuer","group":"cert-manager.io"},
                "usages":["digital signature","key encipherment","server auth"],"isCA":false},
        "status":{"conditions":[{"type":"Ready","status":"True","observedGeneration":1}]}})"));
    // The times carry six decimal places, zeros included, and must come back with all of them.
    expect_round_trip<Lease>("lease", json::parse(R"({
        "apiVersion":"coordination.k8s.io/v1","kind":"Lease","metadata":{"name":"op"},
        "spec":{"holderIdentity":"pod-a","leaseDurationSeconds":15,"acquireTime":"2026-01-02T03:04:05.000000Z",
                "renewTime":"2026-01-02T03:04:07.000000Z","leaseTransitions":2}})"));
    expect_round_trip<Status>("status", json::parse(R"({
        "apiVersion":"v1","kind":"Status","status":"Failure","message":"x is invalid","reason":"Invalid",
        "details":{"name":"x","kind":"SojuBouncer","causes":[{"reason":"FieldValueRequired","field":"spec.hostname"}]},
        "code":422})"));
}

TEST(Records, AbsentOptionalsAreLeftOutAndEmptyOnesKept) {
    // Neither apiVersion nor kind is set on the record: encode supplies both from the type.
    // Everything else that has no value leaves no trace, not even a null.
    Secret s;
    s.metadata.name = "x";
    EXPECT_EQ(encode(s).dump(), R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"x"}})");

    // An empty finalizer list is a value of its own: the finalizer patch tests it as [].
    s.metadata.finalizers = std::vector<std::string>{};
    // finalizers comes before name because the tree sorts members by name, not because it was set
    // later.
    EXPECT_EQ(encode(s).dump(), R"({"apiVersion":"v1","kind":"Secret","metadata":{"finalizers":[],"name":"x"}})");
    auto back = decode<Secret>(encode(s));
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->metadata.finalizers.has_value());
    EXPECT_TRUE(back->metadata.finalizers->empty());

    // The text has no apiVersion or kind either, and that is no error when decoding.
    auto nulls = decode<ConfigMap>(json::parse(R"({"metadata":{"name":null,"labels":null},"data":null})"));
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->metadata.name);
    EXPECT_FALSE(nulls->metadata.labels);
    EXPECT_FALSE(nulls->data);
}

TEST(Records, SecretDataIsBytesAndStringDataIsText) {
    // AP8K stands for the bytes 00 ff 0a, which are neither text nor free of zeros. The record
    // holds the decoded bytes, so callers never see base64.
    auto s = decode<Secret>(json::parse(R"({"metadata":{"name":"s"},"data":{"bin":"AP8K","pw":"aHVudGVyMg=="}})"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->data->at("pw"), "hunter2");
    // The length 3 has to be given: the first byte is zero, and a string built from the literal
    // alone would end before it and be empty.
    EXPECT_EQ(s->data->at("bin"), std::string("\x00\xff\n", 3));

    Secret w;
    w.metadata.name = "s";
    w.data = std::map<std::string, std::string>{{"bin", std::string("\x00\xff\n", 3)}};
    w.string_data = StringMap{{"password", "plain text"}};
    // The same bytes lead back to the same base64, while stringData in the next line goes out as
    // it is, without any encoding.
    EXPECT_EQ(encode(w)["data"].dump(), R"({"bin":"AP8K"})");
    EXPECT_EQ(encode(w)["stringData"].dump(), R"({"password":"plain text"})");
}

TEST(Records, UnknownMembersAreIgnored) {
    // Unknown members are placed at several depths, from the top level down to a container, since
    // each object has to skip its own. They hold objects and lists as well, so a whole value must
    // be passed over and not just one token.
    auto d = decode<Deployment>(json::parse(R"({
        "apiVersion":"apps/v1","kind":"Deployment","futureTopLevel":{"x":1},
        "metadata":{"name":"d","selfLink":"/x","newThing":[1,2]},
        "spec":{"selector":{},"template":{"spec":{"containers":[{"name":"c","tty":true,"newer":{}}],
                "hostNetwork":false}},"paused":false}})"));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->metadata.name, "d");
    // at() throws on an empty list, so a lost container shows up as a failed test and not as
    // undefined behaviour.
    EXPECT_EQ(d->spec->template_.spec->containers.at(0).name, "c");
}

TEST(Records, BadInputGivesAClearError) {
    struct Case {
        const char* name;
        const char* json;
        const char* error;
    };
    // The length is a separate check from the characters: "ab*d" has four characters and is
    // refused for the asterisk, "abc" has three and is refused for its length before anything else
    // about it matters.
    const Case cases[] = {
        {"not base64", R"({"metadata":{},"data":{"pw":"ab*d"}})", "data.pw: character '*' is not base64"},
        {"base64 wrong length", R"({"metadata":{},"data":{"pw":"abc"}})",
         "data.pw: base64 text length 3 is not a multiple of 4"},
        {"data not text", R"({"metadata":{},"data":{"pw":5}})", "data.pw: must be base64 text"},
        {"name of wrong type", R"({"metadata":{"name":5}})", "metadata.name: type must be string, but is number"},
        {"labels not a map", R"({"metadata":{"labels":[1]}})", "metadata.labels: type must be object, but is array"},
        {"finalizers not a list", R"({"metadata":{"finalizers":"x"}})", "metadata.finalizers: must be an array, but is string"},
        {"not an object", R"([1,2])", "expected an object, got array"},
    };
    for (const auto& c : cases) {
        auto r = decode<Secret>(json::parse(c.json));
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // These rows decode different record types, so the error text is already taken while the table
    // is built and the loop only compares strings.
    struct Deep {
        const char* name;
        std::string error;
        const char* want;
    };
    const Deep deep[] = {
        {"missing required member",
         decode<Certificate>(json::parse(R"({"metadata":{},"spec":{"issuerRef":{"name":"x"}}})")).error(),
         "spec.secretName: required member is missing"},
        {"required member given as null",
         decode<Certificate>(json::parse(R"({"metadata":{},"spec":{"secretName":null,"issuerRef":{"name":"x"}}})"))
             .error(),
         "spec.secretName: required member is missing"},
        {"item of a nested list",
         decode<Deployment>(json::parse(R"({"metadata":{},"spec":{"selector":{},"template":{"spec":{
             "containers":[{"name":"a"},{"name":7}]}}}})")).error(),
         "spec.template.spec.containers[1].name: type must be string, but is number"},
        {"int-or-string",
         decode<ServicePort>(json::parse(R"({"port":1,"targetPort":true})")).error(),
         "targetPort: an int-or-string must be a number or a string, but is boolean"},
        {"list item", decode_list<Secret>(json::parse(R"({"items":[{"metadata":{}},{"data":{"x":"!"}}]})")).error(),
         "list item 1: data.x: base64 text length 1 is not a multiple of 4"},
    };
    // The last row shows the order of the base64 checks: "!" is wrong both in length and in
    // character, and the length is what gets reported. It also shows the prefix that a list puts
    // before the item's own path.
    for (const auto& d : deep) EXPECT_EQ(d.error, d.want) << d.name;
}

TEST(Records, IntOrStringKeepsItsForm) {
    // The name must come out as a JSON string and the number below as a JSON number. Kubernetes
    // reads the two differently: a string refers to a port by its name.
    ServicePort p{.name = "irc", .port = 6697, .target_port = "irc", .protocol = "TCP"};
    EXPECT_EQ(encode(p).dump(), R"({"name":"irc","port":6697,"protocol":"TCP","targetPort":"irc"})");
    // Assigning a number replaces the name and switches the form with it; nothing of the old text
    // remains.
    p.target_port = 6667;
    EXPECT_EQ(encode(p)["targetPort"], 6667);
}

TEST(Records, ResourceDescriptions) {
    struct Case {
        Resource r;
        const char* api_version;
    };
    // The api_version is the version alone for kinds without a group, and group and version joined
    // by a slash for the others.
    const Case cases[] = {
        {Secret::resource(), "v1"},
        {ConfigMap::resource(), "v1"},
        {Service::resource(), "v1"},
        {PersistentVolumeClaim::resource(), "v1"},
        {Deployment::resource(), "apps/v1"},
        {Certificate::resource(), "cert-manager.io/v1"},
        {Lease::resource(), "coordination.k8s.io/v1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.r.api_version(), c.api_version) << c.r.kind;
    // The plural is the part that goes into request paths, so a wrong one would address a
    // different resource.
    EXPECT_EQ(Deployment::resource().plural, "deployments");
    EXPECT_EQ(PersistentVolumeClaim::resource().plural, "persistentvolumeclaims");
}

TEST(Records, ListsAndWatchEvents) {
    auto list = decode_list<ConfigMap>(json::parse(R"({"kind":"ConfigMapList","apiVersion":"v1",
        "metadata":{"resourceVersion":"42","continue":"tok"},
        "items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"},"data":{"k":"v"}}]})"));
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->metadata.resource_version, "42");
    EXPECT_EQ(list->metadata.continue_token, "tok");
    ASSERT_EQ(list->items.size(), 2u);
    EXPECT_EQ(list->items[1].data->at("k"), "v");

    auto bad_item = decode_list<Secret>(json::parse(R"({"items":[{"metadata":{}},{"data":{"x":"!"}}]})"));
    ASSERT_FALSE(bad_item);
    // The position counts from 0, so the second item is number 1. Only this part is looked for;
    // the full wording is pinned in the error table above.
    EXPECT_NE(bad_item.error().find("list item 1"), std::string::npos) << bad_item.error();

    auto added = decode_watch_event<ConfigMap>(
        json::parse(R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"name":"a","resourceVersion":"5"}}})"));
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->type, WatchEventType::added);
    EXPECT_EQ(added->object.metadata.name, "a");

    // A bookmark of a kind with required members carries metadata only and must still decode.
    auto bookmark = decode_watch_event<Certificate>(
        json::parse(R"({"type":"BOOKMARK","object":{"kind":"Certificate","metadata":{"resourceVersion":"9"}}})"));
    ASSERT_TRUE(bookmark) << bookmark.error();
    EXPECT_EQ(bookmark->type, WatchEventType::bookmark);
    EXPECT_EQ(bookmark->object.metadata.resource_version, "9");

    // With json as the object type any object would do, yet for an ERROR event the object is read
    // as a Status and put into the status member.
    auto error = decode_watch_event<json>(json::parse(R"json(
        {"type":"ERROR","object":{"kind":"Status","status":"Failure","message":"too old resource version: 5 (9)",
         "reason":"Expired","code":410}})json"));
    ASSERT_TRUE(error) << error.error();
    EXPECT_EQ(error->type, WatchEventType::error);
    EXPECT_EQ(error->status->code, 410);
    EXPECT_EQ(error->status->reason, "Expired");

    // Since json takes any object, these failures can only come from the envelope: a type that is
    // not known, no type, and no object.
    for (const char* text : {R"({"type":"SOMETHING","object":{}})", R"({"object":{}})", R"({"type":"ADDED"})"}) {
        EXPECT_FALSE(decode_watch_event<json>(json::parse(text))) << text;
    }
    // Goes through the names in both directions, so an event type added to one function but not to
    // the other would be noticed once it is listed here.
    for (auto t : {WatchEventType::added, WatchEventType::modified, WatchEventType::deleted, WatchEventType::bookmark,
                   WatchEventType::error})
        EXPECT_EQ(parse_watch_event_type(watch_event_type_name(t)), t);
}

// JSON text of strings: what must be escaped is, in the form nlohmann writes it; UTF-8 passes
// as it is, and bytes that are no UTF-8 become U+FFFD instead of failing the whole body.
TEST(JsonText, Strings) {
    // The last group of cases shows that each bad byte gets a replacement character of its own:
    // two for an overlong pair, three for an encoded surrogate, four for a code point past the
    // end. Their expected text is written out because dump throws on such input. The long runs of
    // quotes and control bytes make the output several times larger than the input.
    const struct {
        const char* name;
        std::string text;
        std::string expected;  // empty: what nlohmann's dump writes
    } cases[] = {
        {"plain", "demo-bouncer", ""},
        {"quote and backslash", "a\"b\\c", ""},
        {"named escapes", "\b\f\n\r\t", ""},
        {"other control bytes", std::string("\x01\x1f\0", 3), ""},
        {"DEL and slash stay", "\x7f/", ""},
        {"UTF-8", "caf\u00e9 \u65e5 \U0001F600", ""},
        {"lone continuation byte", "a\x80" "b", "\"a\uFFFDb\""},
        {"overlong", "\xc0\xaf", "\"\uFFFD\uFFFD\""},
        {"surrogate", "\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
        {"cut sequence at the end", "ab\xe6\x97", "\"ab\uFFFD\uFFFD\""},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
        {"nothing but quotes", std::string(1000, '"'), ""},
        {"nothing but control bytes", std::string(300, '\x01'), ""},
        {"escapes after a long clean run", std::string(5000, 'y') + std::string(100, '\n'), ""},
        {"runs of every length between escapes", [] {
             std::string t;
             // Runs of 0 to 40 clean bytes, with a quote or a newline after each, so that copied
             // stretches of all these lengths meet an escape and the next one starts at a new
             // offset.
             for (int n = 0; n <= 40; ++n) t += std::string(static_cast<std::size_t>(n), 'r') + (n % 2 ? "\"" : "\n");
             return t + "end";
         }(), ""},
        {"a short run at the very end", "key: \"v\"\nabc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        json_io::append_string(out, c.text);
        if (c.expected.empty()) {
            EXPECT_EQ(out, json(c.text).dump());
        } else {
            // Parsing both sides accepts a replacement character written either as it is or as an
            // escape, because only the value matters.
            EXPECT_EQ(json::parse(out), json::parse(c.expected));
        }
    }
}

// Long texts are scanned several bytes at a time: every byte that needs a look is found at
// every place in a word, and a sequence that crosses from one word into the next stays whole.
// Member names are written straight into the text; a record whose text outgrows the first
// reservation many times over must still come out whole.
TEST(JsonText, LongRecordsOutgrowTheReservation) {
    Deployment d;
    d.metadata.name = "d";
    d.spec.emplace();
    // A reference into the optional spec, so the spec has to be created first and must not be
    // replaced while containers are being added.
    auto& pod = d.spec->template_.spec.emplace();
    for (int i = 0; i < 200; ++i) {
        Container c;
        c.name = "c" + std::to_string(i);
        c.image = "registry.example/image:" + std::to_string(i);
        c.args = std::vector<std::string>{"--a", "--b=" + std::to_string(i)};
        c.ports = std::vector<ContainerPort>{ContainerPort{.name = "p", .container_port = 1000 + i}};
        pod.containers.push_back(std::move(c));
    }
    const std::string text = encode_text(d);
    // Guards the test itself: if the record became small, the comparison below would still pass
    // without the buffer having had to grow.
    EXPECT_GT(text.size(), 16u * 1024);
    // The directly written text and the tree come from separate code, so a piece lost or doubled
    // while growing would make them differ.
    EXPECT_EQ(json::parse(text), encode(d));
}

// Texts of every length, so that the last bytes after the whole words (and texts shorter than
// a word) are looked at too.
TEST(JsonText, StringsScannedByTheWord) {
    std::vector<unsigned char> bytes;
    // The 32 control bytes must be escaped in JSON. The next line adds the quote and backslash,
    // ordinary neighbours such as space and 0x7f that must stay as they are, and bytes from 0x80
    // up that are not valid UTF-8 alone.
    for (unsigned b = 0; b < 0x20; ++b) bytes.push_back(static_cast<unsigned char>(b));
    for (unsigned char b : {'"', '\\', ' ', '~', '\x7f', '\x80', '\xc3', '\xff'}) bytes.push_back(b);
    // 40 bytes are five words of eight, so all lengths of a remainder after the words occur, with
    // none to several words before it.
    for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t pos = 0; pos < length; ++pos) {
            // Found from every place before it, and not from after it.
            std::string one(length, 'x');
            one[pos] = '"';
            // next_special gives the first position at or after from, or the length if there is
            // none. With length 10 and the quote at 7, from 7 gives 7 and from 8 gives 10.
            // Starting at the end itself is allowed and gives the length.
            for (std::size_t from = 0; from <= length; ++from)
                ASSERT_EQ(text_scan::next_special(one, from), from <= pos ? pos : length)
                    << "from " << from << ", at " << pos << " of " << length;
            for (unsigned char b : bytes) {
                SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(pos) + " of " + std::to_string(length));
                std::string text(length, 'x');
                text[pos] = static_cast<char>(b);
                std::string valid = text;
                // A high byte between letters or at the end never forms a character, so it has to
                // come out as U+FFFD. The reference text gets the replacement first, as dump would
                // throw on the raw byte.
                if (b >= 0x80) valid.replace(pos, 1, "\uFFFD");
                std::string out;
                json_io::append_string(out, text);
                EXPECT_EQ(out, json(valid).dump());
            }
            // The two-byte character below does not fit at the last position. The check comes
            // after the single-byte cases so that those still cover that position.
            if (pos + 2 > length) continue;
            std::string text(length, 'x');
            text.replace(pos, 2, "\u00e9");  // two bytes, across a word's end at 7
            std::string out;
            json_io::append_string(out, text);
            EXPECT_EQ(out, json(text).dump()) << pos << " of " << length;
        }
        std::string clean(length, 'x');
        // Starting with a bracket shows that the function appends and leaves the earlier output
        // alone, and that it does not mix up positions in the text with positions in the output.
        std::string out = "[";
        json_io::append_string(out, clean);
        EXPECT_EQ(out, "[\"" + clean + "\"");
    }
}

// A tree's text is exactly what nlohmann's dump() writes, for every kind of value.
TEST(JsonText, TreeTextIsTheDumpText) {
    // The numbers cover the three ways nlohmann stores them: signed, unsigned and double. The
    // extremes of the first two are included, and 1.0 has to keep its decimal part. The long
    // strings put a single quote between two clean runs of 3000 bytes.
    const json cases[] = {
        json::parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","labels":{}},"data":{"k":"dg=="}})"),
        json::parse(R"([[],{},[{}],{"a":[]},"",null,true,false])"),
        json::parse(R"({"n":[0,-1,1,9223372036854775807,-9223372036854775808,18446744073709551615]})"),
        json::parse(R"({"f":[0.5,-2.25,1e300,1.0,3.14159,1e-7]})"),
        json::parse(R"({"text":"quote \" backslash \\ tab \t nl \n cr \r \u0001 caf\u00e9 \ud83d\ude00"})"),
        json(std::string(3000, 'x') + "\"" + std::string(3000, 'y')),
        json(nullptr),
        json(42),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump());
        EXPECT_EQ(json_io::tree_text(c), c.dump());
    }
    // Where dump() would throw, the text stays valid JSON.
    EXPECT_EQ(json_io::tree_text(json{{"k", "a\xff"}}), "{\"k\":\"a\uFFFD\"}");
    std::string out = "prefix:";
    // The tree goes behind what the string already holds, so a caller can build a larger text
    // around it.
    json_io::append_tree(out, json::array({1, "two"}));
    EXPECT_EQ(out, R"(prefix:[1,"two"])");
}

// A raw value is written as the text it holds, compares by that text, and is no other binary.
TEST(JsonText, RawValuesAreWrittenAsTheirText) {
    const std::string text = R"({"f:data":{".":{},"f:a":{}}})";
    // The raw text goes in as a finished value, without being parsed into a tree; only tree_text
    // knows how to write it out again.
    json object = {{"fieldsV1", json_io::raw_json(text)}, {"manager", "m"}};
    EXPECT_EQ(json_io::tree_text(object), R"({"fieldsV1":)" + text + R"(,"manager":"m"})");
    EXPECT_EQ(json_io::raw_json_text(object["fieldsV1"]), text);
    // Written with parentheses because nlohmann may take json{object} for a list and wrap the copy
    // in an array.
    EXPECT_EQ(json(object), object) << "a copy is equal";
    EXPECT_NE(json_io::raw_json(text), json_io::raw_json(R"({"f:data":{}})"));
    // Neither a plain binary nor a string with the very same characters is taken for a raw value;
    // otherwise ordinary data could end up in the output as unquoted JSON.
    EXPECT_FALSE(json_io::raw_json_text(json::binary({1, 2})));
    EXPECT_FALSE(json_io::raw_json_text(json(text)));
    EXPECT_EQ(json_io::tree_text(json::binary({1, 2})), "null") << "other binaries have no JSON text";
}

TEST(Base64, EncodeDecode) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    // The lengths walk through the padding: one byte left over ends in two equals signs, two bytes
    // in one, and three bytes fill four characters with none. The last row has a zero byte, hence
    // the explicit length, and its text uses the slash of the standard alphabet.
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                          {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text).value(), c.bytes) << c.text;
    }
    // Line breaks are skipped and do not count towards the length: the text has 11 characters, and
    // the 8 that remain are a multiple of 4.
    EXPECT_EQ(base64_decode("Zm9v\nYmFy\r\n").value(), "foobar");
    // In order: a length that is no multiple of 4, padding where one character carries too few
    // bits for a byte, text after the padding, a character outside the alphabet, and a letter
    // behind a padding sign.
    for (const char* bad : {"Zg=", "Z===", "Zg==Zm9v", "Zm9v!A==", "Zg=a"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace kube

namespace kube {
namespace {

// The fast parser gives nlohmann's tree for every text, down to the number types, and fails
// where nlohmann fails.
TEST(JsonParse, SameTreeAsNlohmann) {
    // 2000 levels are more than JsonDoc takes but within the limit for trees, so parse_json has to
    // accept this text.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    const std::string cases[] = {
        R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"a","labels":{"x":"y"}},"data":{}})",
        R"({"n":[0,1,-1,9223372036854775807,18446744073709551615,-9223372036854775808,1.5,-0.0,1e300]})",
        R"({"big":123456789012345678901234567890})",
        R"({"dup":1,"dup":2,"x":{"dup":"a","dup":"b"}})",
        R"(["caf\u00e9","\ud83d\ude00","a\"b\\c\n",true,false,null,{},[]])",
        "  {\"a\" : [ 1 , 2 ] }\n",
        "\"just text\"",
        "42",
        deep,
    };
    for (const auto& text : cases) {
        // Cut to 80 characters so that a failure on the deep text does not print thousands of
        // brackets.
        SCOPED_TRACE(text.substr(0, 80));
        const auto got = parse_json(text);
        const auto want = nlohmann::json::parse(text);
        ASSERT_FALSE(got.is_discarded());
        EXPECT_EQ(got, want);
        // Catches what == lets through, such as 1 against 1.0, and would also show a difference in
        // the sign of zero.
        EXPECT_EQ(got.dump(), want.dump());
        if (got.is_object() && got.contains("n")) {
            for (std::size_t i = 0; i < want["n"].size(); ++i) {
                // Signed and unsigned integers of the same value compare equal and print the same,
                // so neither check above would notice a swap. nlohmann stores 1 as unsigned and -1
                // as signed, and code that asks for the type depends on it.
                EXPECT_EQ(got["n"][i].type(), want["n"][i].type()) << i;
            }
        }
    }
    // managedFields go from every metadata, of the object and of list items, and nowhere else;
    // the same when the text takes nlohmann's road (an integer past 64 bits sends it there).
    for (const std::string extra : {"", R"(,"big":123456789012345678901234567890)"}) {
        // The name of the parent decides, not the value: managedFields directly under spec stays,
        // while the one in the template's metadata goes although it is a plain number. The empty
        // list in the item's metadata goes as well.
        const std::string text = R"({"metadata":{"name":"a","managedFields":[{"manager":"m"}]},)"
                                 R"("spec":{"managedFields":1,"template":{"metadata":{"managedFields":2,"labels":{}}}},)"
                                 R"("items":[{"metadata":{"name":"b","managedFields":[]}}])" + extra + "}";
        SCOPED_TRACE(text);
        // The expected tree is the full one with the three members erased by hand, so a fourth one
        // dropped by mistake makes the comparison fail.
        auto want = nlohmann::json::parse(text);
        want["metadata"].erase("managedFields");
        want["spec"]["template"]["metadata"].erase("managedFields");
        want["items"][0]["metadata"].erase("managedFields");
        EXPECT_EQ(parse_json(text, ParseOptions{.drop_managed_fields = true}), want);
        // Without the option nothing may be left out, on either road.
        EXPECT_EQ(parse_json(text), nlohmann::json::parse(text));
    }
    // Besides cut and misspelt texts there are a byte that is not UTF-8 inside a string, a valid
    // value followed by something else, and single quotes.
    const std::string bad[] = {"", "{", R"({"a":})", "[1,]", "{\"a\":\"\xff\"}", "nul", "[1] x", "{'a':1}"};
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        // Failure is a discarded value and not an exception, so callers have to ask for it before
        // they use the tree.
        EXPECT_TRUE(parse_json(text).is_discarded());
    }
    // An empty body, as a view with no buffer behind it.
    EXPECT_TRUE(parse_json(std::string_view()).is_discarded());
}

}  // namespace
}  // namespace kube
