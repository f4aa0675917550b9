#include "kube/runtime/change_filter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using kube::runtime::change_digest;

const json base = json::parse(R"({
  "apiVersion": "irc.hosting.dev/v1alpha1", "kind": "SojuBouncer",
  "metadata": {"name": "demo", "namespace": "ns", "generation": 1, "resourceVersion": "10",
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

}  // namespace
