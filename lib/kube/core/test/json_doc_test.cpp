// Records read from parsed documents must come out exactly as records read from nlohmann trees
// of the same text: the same values, and for bad input the same error text.

#include "kube/core/decode.hpp"
#include "kube/core/json_doc.hpp"
#include "kube/core/json_parse.hpp"
#include "kube/core/records.hpp"

#include <gtest/gtest.h>

namespace kube {
namespace {

using nlohmann::json;

// Decodes `text` both ways, checks that the two agree, and gives the document's outcome.
template <typename T>
std::expected<T, std::string> decode_both(std::string_view text) {
    // The two decode calls differ in their argument: this one walks an nlohmann tree, the later
    // one a JsonValue inside the document. Neither result is trusted as the reference; a
    // difference between them is the failure.
    auto tree = decode<T>(parse_json(text));
    auto doc = JsonDoc::parse(text);
    if (!doc) {
        ADD_FAILURE() << "not parsed: " << text << ": " << doc.error();
        // Without a document there is no second outcome to compare, so the parse error becomes the
        // result. ADD_FAILURE is used above because the ASSERT macros return nothing and cannot
        // stand in a function that returns a value.
        return std::unexpected(doc.error());
    }
    auto dom = decode<T>(doc->root());
    // Both error texts go into the message, so one run shows which reader refused the input. When
    // only one of them fails, this line reports it and neither branch below applies.
    EXPECT_EQ(tree.has_value(), dom.has_value()) << text << "\n tree: " << (tree ? "ok" : tree.error())
                                                 << "\n doc:  " << (dom ? "ok" : dom.error());
    if (tree && dom) {
        // The comparison sits inside EXPECT_TRUE, so a mismatch prints the JSON text rather than
        // two whole records.
        EXPECT_TRUE(*tree == *dom) << text;
    } else if (!tree && !dom) {
        EXPECT_EQ(tree.error(), dom.error()) << text;
    }
    return dom;
}

// The error is compared as a whole string, path included, so a change of wording in the decoder
// shows up here. It has to point at a string, since run_cases reads its first character.
struct Case {
    const char* name;
    const char* json;
    const char* error;  // empty: decodes
};

// T cannot be deduced from the list of cases, so callers name it. The ASSERT inside the loop
// leaves the whole function, so the cases after a bad text that wrongly decodes are not run.
template <typename T>
void run_cases(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_both<T>(c.json);
        if (*c.error == '\0') {
            // The streamed r.error() is evaluated only when the expectation fails, which matters
            // because an expected that holds a value has no error to read.
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(JsonDoc, RecordsReadTheSameAsFromTrees) {
    // Error texts start with the path to the bad value: member names joined by dots, list
    // positions in brackets. For finalizers ["a",{}] the first item is fine and the second is not,
    // which gives metadata.finalizers[1]. A fault in the outermost value has no path, so its
    // message stands alone. In the case with many members, 27 unknown names come before the first
    // known one, and the known ones behind them must still be found.
    run_cases<Secret>({
        {"everything", R"({"apiVersion":"v1","kind":"Secret",
            "metadata":{"name":"demo-db","namespace":"tenant","uid":"u-1","resourceVersion":"7","generation":3,
                        "creationTimestamp":"2026-01-02T03:04:05Z","deletionTimestamp":"2026-01-03T00:00:00Z",
                        "labels":{"app.kubernetes.io/name":"soju","x":""},"annotations":{"a/b":"c\nd"},
                        "finalizers":["a/b","c"],
                        "ownerReferences":[{"apiVersion":"v1","kind":"K","name":"n","uid":"u","controller":true}],
                        "managedFields":[{"manager":"m","fieldsV1":{"f:data":{}}}]},
            "data":{"password":"aHVudGVyMg==","empty":""},"stringData":{"s":"t"},"type":"Opaque","immutable":false})", ""},
        {"unknown members ignored", R"({"metadata":{"name":"a","selfLink":"/x","new":{"deep":[1,{"x":null}]}},"extra":7})", ""},
        {"null reads as absent", R"({"metadata":{"name":null,"labels":null,"generation":null},"data":null})", ""},
        {"repeated member keeps the last", R"({"metadata":{"name":"first","name":"last"}})", ""},
        {"only the last of a repeated member is read", R"({"metadata":{"name":5,"labels":[],"name":"n","labels":{}}})", ""},
        {"every member at once", R"({"metadata":{"name":"n","generateName":"g-","namespace":"s","uid":"u",
            "resourceVersion":"1","generation":2,"creationTimestamp":"c","deletionTimestamp":"d",
            "deletionGracePeriodSeconds":30,"labels":{"l":"1"},"annotations":{"a":"2"},"finalizers":["f"],
            "ownerReferences":[],"managedFields":[{"manager":"m"}]}})", ""},
        {"grace period of wrong type", R"({"metadata":{"deletionGracePeriodSeconds":"30"}})",
         "metadata.deletionGracePeriodSeconds: type must be number, but is string"},
        {"annotations not a map", R"({"metadata":{"annotations":"x"}})", "metadata.annotations: type must be object, but is string"},
        {"metadata not an object", R"({"metadata":[]})", "metadata: expected an object, got array"},
        // Keys of one length with the same first and last bytes as a known one.
        {"keys alike at their ends", R"({"metadata":{"nome":"x","namespace":"a","nxxxxxxxe":"b","uxd":"c"}})", ""},
        {"more members than an object's index holds",
         R"({"metadata":{"a1":1,"a2":2,"a3":3,"a4":4,"a5":5,"a6":6,"a7":7,"a8":8,"a9":9,"b1":1,"b2":2,"b3":3,"b4":4,
                         "b5":5,"b6":6,"b7":7,"b8":8,"b9":9,"c1":1,"c2":2,"c3":3,"c4":4,"c5":5,"c6":6,"c7":7,
                         "name":"n","name":"last","labels":{"k":"v"},"uid":"u"}})", ""},
        {"text with escapes and other scripts", R"({"metadata":{"name":"a\u00e9\"\\\/\t\u2028😀","labels":{"k\u0000":"v"}}})", ""},
        {"empty containers kept", R"({"metadata":{"labels":{},"finalizers":[],"ownerReferences":[]},"data":{}})", ""},
        {"name of wrong type", R"({"metadata":{"name":5}})", "metadata.name: type must be string, but is number"},
        {"bool of wrong type", R"({"metadata":{},"immutable":"yes"})", "immutable: type must be boolean, but is string"},
        {"labels not a map", R"({"metadata":{"labels":[1]}})", "metadata.labels: type must be object, but is array"},
        {"label value not text", R"({"metadata":{"labels":{"a":"b","c":1}}})", "metadata.labels.c: type must be string, but is number"},
        {"finalizers not a list", R"({"metadata":{"finalizers":"x"}})", "metadata.finalizers: must be an array, but is string"},
        {"finalizer not text", R"({"metadata":{"finalizers":["a",{}]}})", "metadata.finalizers[1]: type must be string, but is object"},
        {"owner reference incomplete", R"({"metadata":{"ownerReferences":[{"apiVersion":"v1","kind":"K","name":"n"}]}})",
         "metadata.ownerReferences[0].uid: required member is missing"},
        {"owner reference not an object", R"({"metadata":{"ownerReferences":[[]]}})",
         "metadata.ownerReferences[0]: expected an object, got array"},
        {"not base64", R"({"metadata":{},"data":{"pw":"ab*d"}})", "data.pw: character '*' is not base64"},
        {"data not text", R"({"metadata":{},"data":{"pw":5}})", "data.pw: must be base64 text"},
        {"data not a map", R"({"metadata":{},"data":"x"})", "data: must be an object, but is string"},
        {"not an object", R"([1,2])", "expected an object, got array"},
        {"a string", R"("x")", "expected an object, got string"},
    });
}

// Integers take only integers that fit: a fraction, a boolean, text or a number out of range is
// an error, not a quietly different number.
TEST(JsonDoc, IntegersTakeOnlyIntegersThatFit) {
    // Two kinds of message are told apart. A value that is no number gets the type message; a
    // number that does not fit gets the range. The kind of number counts and not its value, so 3.0
    // is refused although it equals 3. The limits are tried one step apart: -2147483648 decodes,
    // -2147483649 does not.
    run_cases<Status>({
        {"int32", R"({"code":410})", ""},
        {"int32 lowest", R"({"code":-2147483648})", ""},
        {"int32 above", R"({"code":2147483648})", "code: must be an integer from -2147483648 to 2147483647, but is 2147483648"},
        {"int32 below", R"({"code":-2147483649})", "code: must be an integer from -2147483648 to 2147483647, but is -2147483649"},
        {"fraction", R"({"code":1.5})", "code: must be an integer from -2147483648 to 2147483647, but is 1.5"},
        {"integral double", R"({"code":3.0})", "code: must be an integer from -2147483648 to 2147483647, but is 3.0"},
        {"boolean", R"({"code":true})", "code: type must be number, but is boolean"},
        {"text", R"({"code":"410"})", "code: type must be number, but is string"},
        {"nested", R"({"details":{"retryAfterSeconds":"1"}})", "details.retryAfterSeconds: type must be number, but is string"},
    });
    // The number in the message is the one the parser stored. 9223372036854775808 still fits an
    // unsigned 64-bit integer and is printed exactly, while 100000000000000000000000 fits no
    // 64-bit integer, was read as a double and is printed as 9.999999999999999e+22.
    run_cases<ObjectMeta>({
        {"int64 highest", R"({"generation":9223372036854775807})", ""},
        {"past int64", R"({"generation":9223372036854775808})",
         "generation: must be an integer from -9223372036854775808 to 9223372036854775807, but is 9223372036854775808"},
        {"past 64 bits", R"({"generation":100000000000000000000000})",
         "generation: must be an integer from -9223372036854775808 to 9223372036854775807, but is 9.999999999999999e+22"},
    });
    // The cases above show that both readers agree, which would still hold if both lost the sign.
    // This one looks at the value itself.
    auto meta = decode_both<ObjectMeta>(R"({"generation":-7})");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->generation, -7);
}

TEST(JsonDoc, DeepRecordsAndIntOrString) {
    // The second case checks that the path is built up through every level on the way down: the
    // first container is fine, so the index in the message has to be 1 and not 0.
    run_cases<Deployment>({
        {"a deployment", R"({"metadata":{"name":"d"},"spec":{"replicas":1,"selector":{"matchLabels":{"a":"b"}},
            "template":{"metadata":{"labels":{"a":"b"}},"spec":{"containers":[{"name":"c","image":"i",
            "ports":[{"name":"irc","containerPort":6697}],"env":[{"name":"X","valueFrom":{"secretKeyRef":{"name":"s","key":"k"}}}],
            "readinessProbe":{"tcpSocket":{"port":"irc"}}}]}}}})", ""},
        {"item of a nested list", R"({"metadata":{},"spec":{"selector":{},"template":{"spec":{
            "containers":[{"name":"a"},{"name":7}]}}}})", "spec.template.spec.containers[1].name: type must be string, but is number"},
    });
    // The JSON type picks the form: a number goes the integer way, a string is kept as a name, and
    // a boolean matches neither. That is why 1.5 gets the integer range message and not the
    // int-or-string one.
    run_cases<ServicePort>({
        {"number", R"({"port":1,"targetPort":8080})", ""},
        {"name", R"({"port":1,"targetPort":"irc"})", ""},
        {"boolean", R"({"port":1,"targetPort":true})", "targetPort: an int-or-string must be a number or a string, but is boolean"},
        {"fraction", R"({"port":1,"targetPort":1.5})", "targetPort: must be an integer from -2147483648 to 2147483647, but is 1.5"},
    });
    // Since null reads as absent, a required member given as null fails with the same words as one
    // that was left out.
    run_cases<Certificate>({
        {"required member given as null", R"({"metadata":{},"spec":{"secretName":null,"issuerRef":{"name":"x"}}})",
         "spec.secretName: required member is missing"},
    });
}

TEST(JsonDoc, ListsAndWatchEvents) {
    const char* list_text = R"({"kind":"ConfigMapList","metadata":{"resourceVersion":"42","continue":"tok"},
        "items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"},"data":{"k":"v"}}]})";
    auto doc = JsonDoc::parse(list_text);
    ASSERT_TRUE(doc);
    auto list = decode_list<ConfigMap>(doc->root());
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->metadata.continue_token, "tok");
    ASSERT_EQ(list->items.size(), 2u);
    // The items are compared with those of the tree reader, so the checks above need to look only
    // at the token and the count.
    EXPECT_EQ(list->items, decode_list<ConfigMap>(json::parse(list_text))->items);

    // In the first text the first item decodes and the second does not, and the whole list is
    // refused: there is no partial result. The others have items of the wrong type, a list that is
    // no object, and list metadata of the wrong type.
    for (const char* text : {R"({"items":[{"metadata":{}},{"data":{"x":"!"}}]})", R"({"items":{}})", R"([])",
                             R"({"metadata":{"resourceVersion":5}})"}) {
        auto from_tree = decode_list<Secret>(json::parse(text));
        // The temporary document lives until the end of the full expression, so it is still there
        // while decode_list reads from its root.
        auto from_doc = decode_list<Secret>(JsonDoc::parse(text)->root());
        ASSERT_FALSE(from_tree) << text;
        ASSERT_FALSE(from_doc) << text;
        EXPECT_EQ(from_doc.error(), from_tree.error()) << text;
    }

    // The table does not say which texts decode, only that both readers must give one answer. The
    // bookmark is a Certificate without the spec that kind otherwise needs, and the ERROR event
    // carries a Status in place of the object.
    for (const char* text : {
             R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"5"}}})",
             R"({"type":"BOOKMARK","object":{"kind":"Certificate","metadata":{"resourceVersion":"9"}}})",
             R"({"type":"ERROR","object":{"kind":"Status","message":"too old","reason":"Expired","code":410}})",
             R"({"type":"DELETED","object":{"metadata":{"name":7}}})",
             R"({"type":"SOMETHING","object":{}})", R"({"object":{}})", R"({"type":"ADDED"})",
             R"({"type":"ADDED","object":[]})", R"({"type":5,"object":{}})", R"([])"}) {
        auto from_tree = decode_watch_event<Certificate>(json::parse(text));
        auto from_doc = decode_watch_event<Certificate>(JsonDoc::parse(text)->root());
        // This has to be an ASSERT: once the two outcomes are known to match, the single test of
        // from_tree below decides for both which side of each expected may be read.
        ASSERT_EQ(from_tree.has_value(), from_doc.has_value()) << text;
        if (!from_tree) {
            EXPECT_EQ(from_doc.error(), from_tree.error()) << text;
            continue;
        }
        EXPECT_EQ(from_doc->type, from_tree->type) << text;
        EXPECT_EQ(from_doc->status, from_tree->status) << text;
        // Comparing the metadata is enough for the object, as none of these texts gives it a spec.
        EXPECT_EQ(from_doc->object.metadata, from_tree->object.metadata) << text;
    }
}

TEST(JsonDoc, ContinueHintOfAListText) {
    struct Hint {
        const char* name;
        const char* text;
        // An empty string and nullopt are different answers: the first means a continue member
        // that is present and empty, the second that the text gave no usable token.
        std::optional<std::string> token;
    };
    // The hint is taken from the text alone, so the cases are built to mislead a scan. Only
    // metadata of the outermost object counts, not that of an item or a look-alike inside a
    // string. The item string "{[\\" ends in an escaped backslash, so the quote after it closes
    // the string. An escaped token gives nullopt instead of its raw spelling, and a text that ends
    // inside a string gives nullopt too.
    const Hint cases[] = {
        {"metadata first", R"({"kind":"L","metadata":{"resourceVersion":"5","continue":"abc"},"items":[{}]})", "abc"},
        {"metadata last, after items that look like it",
         R"({"items":[{"metadata":{"continue":"no"},"s":"\"metadata\":{\"continue\":\"no\"}","n":[1,{"a":[]}],
            "t":true,"u":null,"x":"{[\\"}],"metadata":{"continue":"yes"}})", "yes"},
        {"white space", " {\n \"metadata\" : { \"continue\" :\t\"t\" } } ", "t"},
        {"no continue", R"({"metadata":{"resourceVersion":"5"},"items":[]})", std::nullopt},
        {"empty continue", R"({"metadata":{"continue":""}})", ""},
        {"continue of an item only", R"({"items":[{"metadata":{"continue":"no"}}]})", std::nullopt},
        {"escaped token", R"({"metadata":{"continue":"a\u0041"}})", std::nullopt},
        {"continue not text", R"({"metadata":{"continue":5}})", std::nullopt},
        {"not an object", R"(["metadata",{"continue":"x"}])", std::nullopt},
        {"cut short", R"({"items":[{"a":"b)", std::nullopt},
        {"empty", "", std::nullopt},
        {"non-ASCII before", R"({"items":["é😀"],"metadata":{"continue":"k"}})", "k"},
    };
    for (const auto& c : cases) EXPECT_EQ(list_continue_hint(c.text), c.token) << c.name;
}

TEST(JsonDoc, ParsingAndValues) {
    // What neither parser takes is an error; what only nlohmann takes (an integer past 64
    // bits) is read as nlohmann reads it.
    for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul", "\"\xff\""}) EXPECT_FALSE(JsonDoc::parse(text)) << text;
    auto big = JsonDoc::parse(R"({"n":123456789012345678901234567890})");
    ASSERT_TRUE(big);
    // The integer fits no 64-bit type, so both sides hold it as a double. Comparing trees shows
    // that the value was rounded in the same way on both roads.
    EXPECT_EQ(to_tree(big->root()), json::parse(R"({"n":123456789012345678901234567890})"));
    // Nesting past simdjson's depth is refused, also behind a long integer: the second parser
    // takes any depth, and writing its tree again recursed until the stack overflowed.
    const auto nested = [](std::size_t n) { return std::string(n, '[') + "1" + std::string(n, ']'); };
    // The outer array of the long integer counts as a level too: nested(1024) inside it makes
    // 1025, one more than the limit, and is refused like nested(1025) alone.
    for (const std::string& text : {nested(1025), nested(100000), "[123456789012345678901234567890," + nested(100000) + "]",
                                    "[123456789012345678901234567890," + nested(1024) + "]"}) {
        auto deep = JsonDoc::parse(text);
        ASSERT_FALSE(deep);
        EXPECT_EQ(deep.error(), "JSON nested deeper than 1024 levels");
    }
    // A tree may go as deep as Go's decoder lets a client go, and no further.
    EXPECT_FALSE(parse_json(nested(10000), {.drop_managed_fields = true}).is_discarded());
    // Trees have a limit of their own, 10000 levels, so one level more is refused. parse_json
    // reports this with a discarded value and not with an error text.
    EXPECT_TRUE(parse_json(nested(10001), {.drop_managed_fields = true}).is_discarded());
    EXPECT_TRUE(parse_json("[123456789012345678901234567890," + nested(100000) + "]").is_discarded());
    EXPECT_TRUE(JsonDoc::parse(nested(1023)));
    // The outer array and nested(1022) make 1023 levels. The brackets at the end stand inside a
    // string and must not be counted, or this text would be refused.
    EXPECT_TRUE(JsonDoc::parse("[123456789012345678901234567890," + nested(1022) + R"(,"[[[[[[[["])"));

    // Values stay valid when their document moves.
    auto doc = JsonDoc::parse(R"({"metadata":{"name":"x"},"s":"text","n":1})");
    ASSERT_TRUE(doc);
    // Taken before the move and read only after it. From then on moved owns the document, so it
    // has to outlive the last use of root.
    const JsonValue root = doc->root();
    JsonDoc moved = std::move(*doc);
    EXPECT_EQ(string_of(member_of(member_of(root, "metadata"), "name")), "x");
    EXPECT_EQ(string_of(member_of(root, "s")), "text");
    // Asking for the wrong thing is no error here: the text of a number, a missing member and a
    // member of a string all give a result that tests false. Lookups can therefore be nested and
    // checked at the end.
    EXPECT_FALSE(string_of(member_of(root, "n")));
    EXPECT_FALSE(member_of(root, "missing"));
    EXPECT_FALSE(member_of(member_of(root, "s"), "x"));
    EXPECT_FALSE(JsonValue{});
    // An absent value turns into JSON null, which is what a default json holds.
    EXPECT_EQ(to_tree(JsonValue{}), json());

    // managedFields are left out when asked, and only then.
    const char* text = R"({"metadata":{"name":"x","managedFields":[{"manager":"m"}]}})";
    auto kept = decode<ObjectMeta>(member_of(JsonDoc::parse(text)->root(), "metadata"));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->managed_fields);
    // Leaving members out is settled when the text is parsed, not when the record is decoded: the
    // same decode call as above now finds no managedFields.
    auto dropped_doc = JsonDoc::parse(text, ReadOptions{.drop_managed_fields = true});
    auto dropped = decode<ObjectMeta>(member_of(dropped_doc->root(), "metadata"));
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->managed_fields);
    EXPECT_EQ(dropped->name, "x");
    // The member is gone altogether and not left behind as null or an empty list.
    EXPECT_EQ(to_tree(dropped_doc->root()), json::parse(R"({"metadata":{"name":"x"}})"));
}

// A text read where it lies reads as the same text read from a copy, with room for the padding
// and without, and what it is refused for is the same; the text is left as it was.
TEST(JsonDoc, ParsedInPlaceAsFromACopy) {
    const std::string deep = std::string(1025, '[') + "1" + std::string(1025, ']');
    for (const std::string& text : {std::string(R"({"metadata":{"name":"x"},"s":"ends with a string"})"),
                                   std::string(R"("x\u00e9\n")"), std::string("[1,2,3]"), std::string("7"),
                                   std::string(R"({"n":123456789012345678901234567890})"), std::string("{\"a\":"),
                                   std::string(""), std::string("nul"), deep}) {
        // The spare bytes asked for behind the text: none, a few and plenty. The result must not
        // depend on them.
        for (const std::size_t room : {std::size_t{0}, std::size_t{64}, std::size_t{1000}}) {
            std::string in_place;
            // Reserved before the text is assigned, so that the assignment fits into the room. The
            // string may get more than was asked for, which is why the capacity is read back and
            // not computed.
            in_place.reserve(text.size() + room);
            in_place = text;
            const auto capacity = in_place.capacity();
            auto copied = JsonDoc::parse(text);
            auto read = JsonDoc::parse_in_place(in_place);
            EXPECT_EQ(in_place, text);
            EXPECT_EQ(in_place.capacity(), capacity) << "the text never moves";
            // Both must succeed or both fail before the branches below read a root or an error
            // from each of them.
            ASSERT_EQ(bool(read), bool(copied)) << text << " with room " << room;
            if (read)
                EXPECT_EQ(to_tree(read->root()), to_tree(copied->root())) << text;
            else
                EXPECT_EQ(read.error(), copied.error()) << text;
        }
    }
}

// The parser's buffers and documents are kept between texts and grow by powers of two: texts
// on either side of each step, past the size kept, and back down, with documents alive at
// once, each read back whole.
TEST(JsonDoc, TextsOfEverySizeReuseBuffersSafely) {
    auto text_of = [](std::size_t n) {
        // {"s":"xxx...","n":N} of exactly n bytes (n >= 16)
        std::string digits = std::to_string(n);
        // 13 is the count of fixed bytes: six in {"s":" and six in ","n": and the closing brace.
        // For n = 1024 that leaves 1024 - 13 - 4 = 1007 filler bytes. With n below 15 the
        // subtraction would wrap around.
        std::string filler(n - 13 - digits.size(), 'x');
        return "{\"s\":\"" + filler + "\",\"n\":" + digits + "}";
    };
    std::vector<JsonDoc> alive;
    // The order matters: up across 1024 and 65536 byte by byte, far beyond, then down and up
    // again, so that a small text follows a large one and the reverse.
    for (std::size_t n : {16, 1023, 1024, 1025, 4097, 65535, 65536, 65537, 200000, 70000, 100, 65536, 17}) {
        const std::string text = text_of(n);
        ASSERT_EQ(text.size(), n);
        auto doc = JsonDoc::parse(text);
        ASSERT_TRUE(doc) << n;
        EXPECT_EQ(to_tree(doc->root()), json::parse(text)) << n;
        alive.push_back(std::move(*doc));
        // The oldest goes first, so up to three earlier documents are alive while the next text is
        // parsed.
        if (alive.size() > 3) alive.erase(alive.begin());
        for (const auto& d : alive) {  // earlier documents are untouched by later parses
            auto size = member_of(d.root(), "n");
            auto filler = string_of(member_of(d.root(), "s"));
            ASSERT_TRUE(size && filler);
            // Each text carries its own length, so it can be checked without keeping the original:
            // for n = 1024, 1007 filler bytes + 13 + 4 digits gives 1024 again. Bytes overwritten
            // by a later parse would break the sum or the lookups.
            EXPECT_EQ(filler->size() + 13 + to_tree(size).dump().size(), to_tree(size).get<std::size_t>());
        }
    }
    // Only the closing brace is missing, so this would pass as valid JSON if the parser took a
    // byte from beyond the end of the text it was given.
    EXPECT_FALSE(JsonDoc::parse(text_of(70000).substr(0, 69999))) << "a cut text is still refused";
}

// A text's tree is the one nlohmann's parser builds, repeated members and all; what is not JSON
// gives the parser's message.
TEST(JsonDoc, TreesOfTexts) {
    for (const char* text : {R"({"a":1,"b":[true,null,-2,2.5,"x\u00e9"],"c":{}})", R"({"k":1,"k":2})", "[]", "7",
                             R"({"n":123456789012345678901234567890})", R"({"u":18446744073709551615})"}) {
        auto tree = parse_tree(text);
        ASSERT_TRUE(tree) << text;
        EXPECT_EQ(*tree, json::parse(text)) << text;
        // The == above takes 1 and 1.0 for equal, while their texts differ.
        EXPECT_EQ(tree->dump(), json::parse(text).dump()) << text;  // the same number types too
    }
    for (const char* text : {"", "{", "[1,]", "{\"a\" 1}"}) {
        auto tree = parse_tree(text);
        ASSERT_FALSE(tree) << text;
        // The wording is left open; a caller only relies on getting some message.
        EXPECT_FALSE(tree.error().empty());
    }
}

}  // namespace
}  // namespace kube
