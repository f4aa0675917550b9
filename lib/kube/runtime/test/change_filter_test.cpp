#include "kube/runtime/change_filter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/core/json_doc.hpp"

namespace {

using nlohmann::json;

std::uint64_t change_digest(const json& j) { return kube::runtime::change_digest(kube::JsonDoc::of(j).root()); }
std::uint64_t text_digest(std::string_view text) { return kube::runtime::change_digest(kube::JsonDoc::parse(text)->root()); }

const json base = json::parse(R"({
  "apiVersion": "irc.hosting.dev/v1alpha1", "kind": "SojuBouncer",
  "metadata": {"name": "demo", "namespace": "ns", "generation": 1, "resourceVersion": "10",
               "uid": "0c5a7a8e-0000-4000-8000-000000000001", "creationTimestamp": "2026-01-01T00:00:00Z",
               "labels": {"a": "b"}, "finalizers": ["x"],
               "managedFields": [{"manager": "m"}]},
  "spec": {"hostname": "h"},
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
        {"resourceVersion only", "/metadata/resourceVersion", "11", false},
        {"managedFields only", "/metadata/managedFields/0/manager", "other", false},
        {"spec", "/spec/hostname", "h2", true},
        {"generation", "/metadata/generation", 2, true},
        {"finalizers", "/metadata/finalizers", json::array(), true},
        {"deletion mark", "/metadata/deletionTimestamp", "2026-01-01T00:00:00Z", true},
        {"labels", "/metadata/labels/a", "c", true},
        {"annotations", "/metadata/annotations", json{{"k", "v"}}, true},
        // Deleted and made again under its name, unchanged otherwise (a relist finds it).
        {"uid", "/metadata/uid", "0c5a7a8e-0000-4000-8000-000000000002", true},
        {"a member beside spec", "/data", json{{"k", "dg=="}}, true},
    };
    for (const auto& c : cases) {
        json changed = base;
        changed[json::json_pointer(c.pointer)] = c.value;
        EXPECT_EQ(change_digest(changed) != change_digest(base), c.starts) << c.name;
    }
}

TEST(ChangeFilter, KeyBoundariesMatter) {
    EXPECT_NE(change_digest(json{{"spec", {{"ab", "c"}}}}), change_digest(json{{"spec", {{"a", "bc"}}}}));
}

// Every byte of a key or a value counts, wherever it stands in a text of any length (texts are
// read eight bytes at a time, their last bytes by loads of fixed size).
TEST(ChangeFilter, EveryByteOfAStringCounts) {
    for (std::size_t length = 1; length <= 20; ++length) {
        const std::string text(length, 'a');
        const auto value = change_digest(json{{"spec", {{"k", text}}}});
        const auto key = change_digest(json{{"spec", {{text, 1}}}});
        for (std::size_t pos = 0; pos < length; ++pos) {
            std::string other = text;
            other[pos] = 'b';
            EXPECT_NE(change_digest(json{{"spec", {{"k", other}}}}), value) << pos << " of " << length;
            EXPECT_NE(change_digest(json{{"spec", {{other, 1}}}}), key) << pos << " of " << length;
        }
    }
}

// The server may write an object's members in another order from one version to the next;
// values and nesting still count.
TEST(ChangeFilter, MemberOrderDoesNotMatterValuesDo) {
    const std::string_view a = R"({"metadata":{"name":"x","labels":{"p":"1","q":"2"}},"spec":{"a":1,"b":[1,2]}})";
    EXPECT_EQ(text_digest(a), text_digest(R"({"spec":{"b":[1,2],"a":1},"metadata":{"labels":{"q":"2","p":"1"},"name":"x"}})"));
    EXPECT_NE(text_digest(a), text_digest(R"({"metadata":{"name":"x","labels":{"p":"2","q":"1"}},"spec":{"a":1,"b":[1,2]}})"));
    EXPECT_NE(text_digest(a), text_digest(R"({"metadata":{"name":"x","labels":{"p":"1","q":"2"}},"spec":{"a":1,"b":[2,1]}})"));
    EXPECT_NE(text_digest(a), text_digest(R"({"metadata":{"name":"x","labels":{"p":"1","q":"2"}},"spec":{"a":"1","b":[1,2]}})"));
    EXPECT_NE(text_digest(a), text_digest(R"({"metadata":{"name":"x","labels":{"p":"1","q":"2"}},"spec":{"a":1,"b":[1,2],"c":null}})"));
    EXPECT_NE(text_digest(R"({"spec":{"a":{"b":1}}})"), text_digest(R"({"spec":{"a":{},"b":1}})"));
}

}  // namespace
