/*
 * Checks which differences between two versions of an object make starts_pass answer true. Each
 * version is JSON text that read() parses and decodes into a record type, so the filter sees
 * records and not the text. The first two tests edit copies of one shared base object and expect
 * an answer for each edit; the last compares literal texts.
 */
#include "kube/runtime/change_filter.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kube/core/decode.hpp"
#include "kube/core/json_dom.hpp"
#include "kube/core/meta.hpp"

namespace test_records {

// A record with what a watched kind holds: spec, a member beside it (a Secret's data), status.
struct Thing {
    kube::ObjectMeta metadata;
    std::optional<nlohmann::json> spec;
    std::optional<std::map<std::string, std::string>> data;
    std::optional<nlohmann::json> status;
    bool operator==(const Thing&) const = default;
};
KUBE_DESCRIBE(Thing) {
    io("metadata", r.metadata);
    io("spec", r.spec);
    io("data", r.data);
    io("status", r.status);
}
KUBE_JSON_DECLARE(Thing);
KUBE_JSON_DEFINE(Thing)

// One without status: nothing of the record is left out but what metadata changes at every write.
struct Bare {
    // No status field here: a change under "status" in the JSON is gone once decoded, which
    // RecordWithoutStatus relies on.
    kube::ObjectMeta metadata;
    std::optional<nlohmann::json> spec;
    bool operator==(const Bare&) const = default;
};
KUBE_DESCRIBE(Bare) {
    io("metadata", r.metadata);
    io("spec", r.spec);
}
KUBE_JSON_DECLARE(Bare);
KUBE_JSON_DEFINE(Bare)

}  // namespace test_records

namespace {

using nlohmann::json;
using test_records::Bare;
using test_records::Thing;

// Decoded as the controller decodes objects: from a document, managedFields left out.
template <typename K>
K read(std::string_view text) {
    auto doc = kube::JsonDoc::parse(text, kube::ReadOptions{.drop_managed_fields = true});
    EXPECT_TRUE(doc) << text;
    auto k = kube::decode<K>(doc->root());
    EXPECT_TRUE(k) << (k ? "" : k.error());
    // A failed decode is reported above and yields an empty record, so the test goes on without
    // reading a missing value.
    return k ? *k : K{};
}

// Goes through text and read() rather than comparing the json values, so both sides first lose
// what decoding drops.
template <typename K>
bool starts(const json& before, const json& after) {
    return kube::runtime::starts_pass(read<K>(before.dump()), read<K>(after.dump()));
}

// The cases point into this object: "conditions" and "managedFields" need their one entry for the
// paths with index 0 to change something that exists.
const json base = json::parse(R"({
  "apiVersion": "irc.hosting.dev/v1alpha1", "kind": "SojuBouncer",
  "metadata": {"name": "demo", "namespace": "ns", "generation": 1, "resourceVersion": "10",
               "uid": "0c5a7a8e-0000-4000-8000-000000000001", "creationTimestamp": "2026-01-01T00:00:00Z",
               "labels": {"a": "b"}, "finalizers": ["x"],
               "managedFields": [{"manager": "m"}]},
  "spec": {"hostname": "h"},
  "data": {"k": "dg=="},
  "status": {"conditions": [{"type": "Ready", "lastTransitionTime": "t1"}]}
})");

TEST(ChangeFilter, WhatStartsAPass) {
    struct Case {
        const char* name;
        const char* pointer;
        json value;
        bool starts;
    };
    const Case cases[] = {
        {"status only", "/status/conditions/0/lastTransitionTime", "t2", false},
        {"status made", "/status", json{{"observedGeneration", 1}}, false},
        {"resourceVersion only", "/metadata/resourceVersion", "11", false},
        {"managedFields only", "/metadata/managedFields/0/manager", "other", false},
        {"a member the record does not hold", "/spec2", json{{"k", 1}}, false},
        {"spec", "/spec/hostname", "h2", true},
        {"spec member added", "/spec/title", "t", true},
        {"generation", "/metadata/generation", 2, true},
        {"finalizers", "/metadata/finalizers", json::array(), true},
        {"deletion mark", "/metadata/deletionTimestamp", "2026-01-01T00:00:00Z", true},
        {"labels", "/metadata/labels/a", "c", true},
        {"annotations", "/metadata/annotations", json{{"k", "v"}}, true},
        // Deleted and made again under its name, unchanged otherwise (a relist finds it).
        {"uid", "/metadata/uid", "0c5a7a8e-0000-4000-8000-000000000002", true},
        {"a member beside spec", "/data/k", "dw==", true},
    };
    for (const auto& c : cases) {
        json changed = base;
        // Overwrites the value at the pointer, or adds the last member when it is absent:
        // /spec/hostname goes from "h" to "h2", while /spec/title is new. The fresh copy keeps one
        // case's edit out of the next.
        changed[json::json_pointer(c.pointer)] = c.value;
        EXPECT_EQ(starts<Thing>(base, changed), c.starts) << c.name;
        // Equal records start nothing, even with a deletion mark set: it is the difference that
        // counts, not the value.
        EXPECT_FALSE(starts<Thing>(changed, changed)) << c.name;
    }
}

// A record without status compares everything but resourceVersion and managedFields.
TEST(ChangeFilter, RecordWithoutStatus) {
    json changed = base;
    changed["metadata"]["resourceVersion"] = "11";
    changed["status"] = json{{"phase", "other"}};
    EXPECT_FALSE(starts<Bare>(base, changed));
    // The earlier edits are still in place and gave false, so the hostname alone turns the answer
    // to true.
    changed["spec"]["hostname"] = "h2";
    EXPECT_TRUE(starts<Bare>(base, changed));
}

// The server may write an object's members in another order from one version to the next;
// values and nesting still count.
TEST(ChangeFilter, MemberOrderDoesNotMatterValuesDo) {
    // Takes raw text because a json value sorts its members by key, which would hide the order
    // under test.
    auto starts_text = [](std::string_view a, std::string_view b) {
        return kube::runtime::starts_pass(read<Thing>(a), read<Thing>(b));
    };
    const std::string_view a = R"({"metadata":{"name":"x","labels":{"p":"1","q":"2"}},"spec":{"a":1,"b":[1,2]}})";
    EXPECT_FALSE(starts_text(a, R"({"spec":{"b":[1,2],"a":1},"metadata":{"labels":{"q":"2","p":"1"},"name":"x"}})"));
    // The same two label values, swapped between "p" and "q".
    EXPECT_TRUE(starts_text(a, R"({"metadata":{"name":"x","labels":{"p":"2","q":"1"}},"spec":{"a":1,"b":[1,2]}})"));
    EXPECT_TRUE(starts_text(a, R"({"metadata":{"name":"x","labels":{"p":"1","q":"2"}},"spec":{"a":1,"b":[2,1]}})"));
    // The number 1 and the string "1" differ.
    EXPECT_TRUE(starts_text(a, R"({"metadata":{"name":"x","labels":{"p":"1","q":"2"}},"spec":{"a":"1","b":[1,2]}})"));
    // A member added with a null value still counts as a change.
    EXPECT_TRUE(starts_text(a, R"({"metadata":{"name":"x","labels":{"p":"1","q":"2"}},"spec":{"a":1,"b":[1,2],"c":null}})"));
    // The same names and number, but "b" moves out of "a".
    EXPECT_TRUE(starts_text(R"({"metadata":{},"spec":{"a":{"b":1}}})", R"({"metadata":{},"spec":{"a":{},"b":1}})"));
}

}  // namespace
