/*
 * Checks which fields an applied object owns and how such an object is merged into a live one.
 * Both rest on the Kind, which says by dotted path which lists merge per item and by which keys;
 * other lists are atomic. FieldSet walks an object into a set of paths, or straight into the set's
 * text, and that walk can also report whether the object is plain. merge_applied may take a plain
 * object in as it is, so the tests hold the walk, the text and both ways of merging to the same
 * results.
 */
#include "kube_local/field_set.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace kube_local::test {
namespace {

using nlohmann::json;

// Deployments merge their containers by name; everything else here is a plain value or an
// atomic list.
const Kind& deployments() {
    // Static, so the registry is built once and the reference handed out stays valid for every
    // test that uses it.
    static const Registry registry;
    return *registry.find("apps", "v1", "deployments");
}

TEST(Kind_, ListKeysNameTheListsThatMergePerItem) {
    // A CRD's per-key lists are found by their dotted names, a list's items adding nothing to
    // the name; keywords of another type leave a list atomic.
    const json crd = example_crd("List", "lists", R"({
      "type": "object", "properties": {"spec": {"type": "object", "properties": {
        "ports": {"type": "array", "x-kubernetes-list-type": "map", "x-kubernetes-list-map-keys": ["port", "protocol"],
          "items": {"type": "object", "properties": {
            "targets": {"type": "array", "x-kubernetes-list-type": "map", "x-kubernetes-list-map-keys": ["name"],
              "items": {"type": "object", "properties": {"name": {"type": "string"}}}}}}},
        "tags": {"type": "array", "x-kubernetes-list-type": "set", "items": {"type": "string"}},
        "plain": {"type": "array", "items": {"type": "string"}},
        "odd": {"type": "array", "x-kubernetes-list-type": "map", "x-kubernetes-list-map-keys": "name"},
        "odder": {"type": "array", "x-kubernetes-list-type": 1, "x-kubernetes-list-map-keys": ["name"]},
        "nested": {"type": "object", "properties": {
          "rules": {"type": "array", "x-kubernetes-list-type": "map", "x-kubernetes-list-map-keys": ["id"]}}}}}}})");
    // Answers a kind or an error text, so the assertion below has to come before the kind is
    // dereferenced in the cases.
    auto kind = kind_from_crd(crd);
    ASSERT_TRUE(kind) << kind.error();
    static const Registry registry;
    const Kind& services = *registry.find("", "v1", "services");
    using Keys = std::vector<std::string>;
    struct Case {
        const Kind& kind;
        const char* path;
        // Absent means that list_keys must answer a null pointer, which is how it reports a path
        // that is no per-key list.
        std::optional<Keys> keys;
    };
    // The nested list is found as spec.ports.targets and not as spec.targets: the path holds the
    // names of the lists above it but no index. spec.odd gives its keys as a string instead of an
    // array and spec.odder gives its list type as a number, so neither has keys. A list of type
    // set has none either. metadata.ownerReferences has its key although the CRD's schema above
    // does not mention it.
    const std::vector<Case> cases = {
        {*kind, "spec.ports", Keys{"port", "protocol"}},
        {*kind, "spec.ports.targets", Keys{"name"}},
        {*kind, "spec.nested.rules", Keys{"id"}},
        {*kind, "spec.tags", std::nullopt},
        {*kind, "spec.plain", std::nullopt},
        {*kind, "spec.odd", std::nullopt},
        {*kind, "spec.odder", std::nullopt},
        {*kind, "spec", std::nullopt},
        {*kind, "spec.targets", std::nullopt},
        {*kind, "metadata.ownerReferences", Keys{"uid"}},
        {deployments(), "spec.template.spec.containers", Keys{"name"}},
        {deployments(), "spec.template.spec.containers.ports", Keys{"containerPort", "protocol"}},
        {deployments(), "spec.template.spec.containers.args", std::nullopt},
        {services, "spec.ports", Keys{"port", "protocol"}},
        {services, "metadata.ownerReferences", Keys{"uid"}},
    };
    for (const auto& c : cases) {
        // The path is looked up in the case's own kind: spec.ports has keys in both the CRD and
        // the services, but from different sources.
        const Keys* keys = c.kind.list_keys(c.path);
        if (c.keys) {
            ASSERT_NE(keys, nullptr) << c.kind.kind << " " << c.path;
            EXPECT_EQ(*keys, *c.keys) << c.kind.kind << " " << c.path;
        } else {
            EXPECT_EQ(keys, nullptr) << c.kind.kind << " " << c.path;
        }
    }
}

// merge_applied changes its first argument in place. Most cases start from an empty live object or
// from one that has part of the applied fields, since building a missing branch must follow the
// same rules for nulls and list keys as merging into one that is there.
TEST(MergeApplied, BuildsWhatTheLiveObjectLacksAsItMergesWhatItHas) {
    struct Case {
        const char* what;
        json live;
        json applied;
        json merged;
    };
    // In the third case the applied containers are a with image x, b with image y, and a again
    // with args and a null image. The second a merges into the first, giving a with image x and
    // args, then b: the null neither removes x nor leaves a member behind. In the fourth, live has
    // b and applied names a before b, and the result is b, a, because known items keep their place
    // and new ones go to the end.
    const std::vector<Case> cases = {
        {"nulls are skipped at every depth, in new members and in existing ones",
         {{"spec", {{"replicas", 1}}}},
         {{"spec", {{"replicas", nullptr}, {"paused", true}}},
          {"metadata", {{"labels", {{"a", "1"}, {"b", nullptr}}}, {"annotations", nullptr}}}},
         {{"spec", {{"replicas", 1}, {"paused", true}}}, {"metadata", {{"labels", {{"a", "1"}}}}}}},
        {"an object of nulls leaves an empty object",
         json::object(),
         {{"spec", {{"strategy", {{"type", nullptr}}}}}},
         {{"spec", {{"strategy", json::object()}}}}},
        {"items of a new per-key list with the same key merge into the first",
         json::object(),
         {{"spec",
           {{"template",
             {{"spec",
               {{"containers",
                 {{{"name", "a"}, {"image", "x"}},
                  {{"name", "b"}, {"image", "y"}},
                  {{"name", "a"}, {"args", {"run"}}, {"image", nullptr}}}}}}}}}}},
         {{"spec",
           {{"template",
             {{"spec",
               {{"containers",
                 {{{"name", "a"}, {"image", "x"}, {"args", {"run"}}}, {{"name", "b"}, {"image", "y"}}}}}}}}}}}},
        {"an existing per-key list gains new items at its end and merges known ones",
         {{"spec", {{"template", {{"spec", {{"containers", {{{"name", "b"}, {"image", "old"}}}}}}}}}}},
         {{"spec",
           {{"template",
             {{"spec", {{"containers", {{{"name", "a"}, {"image", "x"}}, {{"name", "b"}, {"image", "new"}}}}}}}}}}},
         {{"spec",
           {{"template",
             {{"spec", {{"containers", {{{"name", "b"}, {"image", "new"}}, {{"name", "a"}, {"image", "x"}}}}}}}}}}}},
        {"the new items of a per-key list lose their nulls, and the lists inside them merge by key",
         json::object(),
         {{"spec",
           {{"template",
             {{"spec",
               {{"containers",
                 {{{"name", "b"},
                   {"image", nullptr},
                   {"ports",
                    {{{"containerPort", 80}, {"protocol", "TCP"}, {"name", nullptr}},
                     {{"containerPort", 80}, {"protocol", "TCP"}, {"hostPort", 1}}}}}}}}}}}}}},
         {{"spec",
           {{"template",
             {{"spec",
               {{"containers",
                 {{{"name", "b"}, {"ports", {{{"containerPort", 80}, {"protocol", "TCP"}, {"hostPort", 1}}}}}}}}}}}}}}},
        {"so do the items an existing per-key list gains",
         {{"spec", {{"template", {{"spec", {{"containers", {{{"name", "a"}}}}}}}}}}},
         {{"spec", {{"template", {{"spec", {{"containers", {{{"name", "b"}, {"image", nullptr}, {"args", {"x"}}}}}}}}}}}},
         {{"spec",
           {{"template", {{"spec", {{"containers", {{{"name", "a"}}, {{"name", "b"}, {"args", {"x"}}}}}}}}}}}}},
        {"atomic lists and values replace what is there, whatever its type",
         {{"spec", {{"template", {{"spec", {{"containers", {{{"name", "a"}, {"args", {"x", "y"}}}}}}}}}}}, {"data", "text"}},
         {{"spec", {{"template", {{"spec", {{"containers", {{{"name", "a"}, {"args", {"z"}}}}}}}}}}}, {"data", {{"k", "v"}}}},
         {{"spec", {{"template", {{"spec", {{"containers", {{{"name", "a"}, {"args", {"z"}}}}}}}}}}}, {"data", {{"k", "v"}}}}},
    };
    for (const auto& c : cases) {
        // A copy, because the merge writes into it and the cases are constant.
        json live = c.live;
        merge_applied(live, c.applied, deployments());
        EXPECT_EQ(live, c.merged) << c.what << "\n  got " << live.dump();
    }
}

// An object its set's walk calls plain is merged in as it is; one that is not is settled. Either
// way the merge builds the same, into nothing as into a live object that has some of it.
TEST(MergeApplied, WhatTheSetsWalkCallsPlainNeedsNoSettling) {
    // Puts the items at spec.template.spec.containers, a list the deployment kind merges by name.
    const auto containers = [](json items) {
        return json{{"spec", {{"template", {{"spec", {{"containers", std::move(items)}}}}}}}};
    };
    struct Case {
        const char* what;
        json applied;
        bool plain;
    };
    // The null in the first case stands inside an atomic list, which is taken whole, so the object
    // is still plain. The two ports of the second case share 80 but differ in protocol, and only
    // the whole key counts. With the fraction, 80.0 and 80 compare equal as nlohmann numbers but
    // are written differently, so such a key must not count as plain. Nulls count even under
    // metadata.uid, a field that no set owns.
    const std::vector<Case> cases = {
        {"values, objects and atomic lists", {{"spec", {{"replicas", 1}, {"paused", false}}}, {"data", {{"k", {"a", nullptr}}}}}, true},
        {"per-key items with distinct whole keys",
         containers({{{"name", "a"}, {"ports", {{{"containerPort", 80}, {"protocol", "TCP"}}, {{"containerPort", 80}, {"protocol", "UDP"}}}}},
                     {{"name", "b"}, {"args", {"x"}}}}),
         true},
        {"a null member", {{"spec", {{"replicas", nullptr}}}}, false},
        {"a null deep in a per-key item", containers({{{"name", "a"}, {"image", nullptr}}}), false},
        {"a null in metadata", {{"metadata", {{"labels", {{"a", nullptr}}}}}}, false},
        {"a null among server-kept metadata", {{"metadata", {{"uid", nullptr}}}}, false},
        {"items with the same key", containers({{{"name", "a"}, {"image", "x"}}, {{"name", "a"}, {"args", {"y"}}}}), false},
        {"an item without its key", containers({{{"name", "a"}}, {{"image", "x"}}}), false},
        {"an item that is no object", containers({{{"name", "a"}}, "b"}), false},
        {"a key that is a fraction",
         containers({{{"name", "a"}, {"ports", {{{"containerPort", 80.0}, {"protocol", "TCP"}}, {{"containerPort", 80}, {"protocol", "TCP"}}}}}}),
         false},
        {"a key that is an object", containers({{{"name", {{"x", 1}}}}}), false},
    };
    // Has a container named a, so that the plain cases with containers merge into a known item and
    // also add a new one, b.
    const json live = {{"spec", {{"replicas", 3}, {"template", {{"spec", {{"containers", {{{"name", "a"}, {"image", "old"}}}}}}}}}}};
    for (const auto& c : cases) {
        // Starts as the opposite of what is expected, so the check fails if text_of leaves the
        // flag unwritten.
        bool plain = !c.plain;
        // Called only for the flag; the text it answers is not needed here.
        FieldSet::text_of(c.applied, deployments(), FieldSet::Part::whole, &plain);
        EXPECT_EQ(plain, c.plain) << c.what;
        // The shortcut below is only for plain objects. Any other has nulls to drop, or items to
        // match or refuse, and must take the settling way.
        if (!plain) continue;
        // Into the empty object everything is new, while live already has some of the fields, so
        // both branches of the merge are compared.
        for (const json& into : {json::object(), live}) {
            json settled = into;
            merge_applied(settled, c.applied, deployments());
            json moved = into;
            // The last argument tells the merge that the object was found plain, which the caller
            // must know from the walk beforehand.
            merge_applied(moved, c.applied, deployments(), true);
            EXPECT_EQ(moved, settled) << c.what;
        }
    }
}

TEST(FieldSet_, OwnsWhatAnObjectSetsInTheFieldsV1Form) {
    // Container z stands before a, while the expected form lists a first. The set must come out
    // the same whatever the order of the items.
    json object = {{"apiVersion", "apps/v1"},
                   {"kind", "Deployment"},
                   {"metadata", {{"name", "d"}, {"uid", "u"}, {"labels", {{"app", "x"}}}}},
                   {"spec",
                    {{"replicas", 1},
                     {"selector", nullptr},
                     {"template",
                      {{"spec",
                        {{"containers",
                          {{{"name", "z"}, {"image", "i"}},
                           {{"name", "a"}, {"ports", {{{"containerPort", 80}, {"protocol", "TCP"}}}}}}}}}}}}},
                   {"status", {{"replicas", 1}}}};
    // A "." member says that the path itself is owned, beside what lies below it. f:labels has
    // one, but f:metadata and f:spec do not, as they only lead to owned fields. The name, the uid,
    // apiVersion and kind are missing because they are not owned, and selector because it is null.
    // A k: element holds the item's key as JSON text, here escaped once more as a member name.
    const json expected = json::parse(R"({
        "f:metadata": {"f:labels": {".": {}, "f:app": {}}},
        "f:spec": {
            "f:replicas": {},
            "f:template": {".": {}, "f:spec": {".": {}, "f:containers": {
                ".": {},
                "k:{\"name\":\"a\"}": {".": {}, "f:name": {}, "f:ports": {
                    ".": {}, "k:{\"containerPort\":80,\"protocol\":\"TCP\"}": {".": {}, "f:containerPort": {}, "f:protocol": {}}}},
                "k:{\"name\":\"z\"}": {".": {}, "f:image": {}, "f:name": {}}}}}}})");
    // The object has a status, so leaving it out is the work of the part asked for; the check for
    // f:status below relies on that.
    const FieldSet set = FieldSet::of_object(object, deployments(), FieldSet::Part::all_but_status);
    EXPECT_EQ(FieldSet::from_fields_v1_text(expected.dump()), set) << "read from its form, the same set";
    EXPECT_EQ(json::parse(set.to_fields_v1_text()), expected) << set.to_fields_v1_text();
    EXPECT_EQ(FieldSet::from_fields_v1_text(set.to_fields_v1_text()), set) << "read back from its text, the same set";

    // One element for each level. The raw string holds the k: element with its JSON quotes as the
    // set keeps it, without the escapes it needs inside the fieldsV1 text.
    const FieldPath image = {"f:spec", "f:template", "f:spec", "f:containers", R"(k:{"name":"z"})", "f:image"};
    const FieldPath items = {"f:spec", "f:template", "f:spec", "f:containers"};
    EXPECT_TRUE(set.contains(image));
    EXPECT_TRUE(set.contains(items));
    EXPECT_FALSE(set.contains({"f:spec"})) << "a top-level section is not owned itself";
    // True through the members below, such as f:replicas, although the section itself is no
    // member.
    EXPECT_TRUE(set.contains_or_below({"f:spec"}));
    EXPECT_FALSE(set.contains({"f:status", "f:replicas"}));
    EXPECT_FALSE(set.contains({"f:spec", "f:selector"})) << "a null is not set";
    EXPECT_FALSE(set.contains({"f:metadata", "f:uid"})) << "server-kept metadata belongs to nobody";

    // Keys arriving out of order go in at their place.
    FieldSet grown = set;
    // The name m falls between the a and z that the set already holds, so putting it at the end
    // would break the order checked below.
    const FieldPath middle = {"f:spec", "f:template", "f:spec", "f:containers", R"(k:{"name":"m"})"};
    grown.insert(middle);
    EXPECT_TRUE(grown.contains(middle));
    auto members = grown.members();
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end())) << "parents before children, siblings sorted";

    // Erasing the last thing owned below a section drops the section.
    FieldSet labels = FieldSet::from_fields_v1_text(R"({"f:metadata":{"f:labels":{"f:app":{}}}})");
    // f:labels has no "." here, so f:app is the only member. Once it goes, neither f:labels nor
    // f:metadata leads to anything, and the set must be empty instead of keeping bare branches.
    labels.erase({"f:metadata", "f:labels", "f:app"});
    EXPECT_TRUE(labels.empty());
    EXPECT_TRUE(labels.leaves().empty());
}

TEST(FieldSet_, ItsTextIsCompactSortedJsonAndReadsBack) {
    // The objects cover empty containers, nulls, items out of order, a name that occurs twice, and
    // items without a key or that are no object. A name ending in one backslash shows the double
    // escaping: it is two backslashes inside the k: element and four in the set's text, where that
    // element is itself a JSON string.
    const std::vector<json> objects = {
        json::object(),
        {{"metadata", {{"name", "n"}, {"labels", json::object()}}}, {"data", json::object()}},
        {{"spec", {{"replicas", nullptr}}}, {"status", {{"ready", true}}}},
        {{"spec",
          {{"template",
            {{"spec",
              {{"containers",
                {{{"name", "b"}, {"env", {{{"name", "X"}, {"value", "1"}}, {{"name", "A\"\u00e9"}}}}},
                 {{"name", "a"}, {"args", {"x", "y"}}},
                 {{"name", "b"}, {"image", "i"}},
                 "not an object"}},
               {"volumes", json::array()}}}}}}}},
        {{"immutable", true}, {"spec", {{"paused", false}, {"selector", {{"matchLabels", {{"k", "v"}}}}}}}},
        // Keys of per-key items that need escapes of every kind, twice over in the set's text.
        {{"spec",
          {{"template",
            {{"spec",
              {{"containers",
                {{{"name", "q\"\\\t\u00e9\u0001"}, {"env", {{{"name", "back\\"}}, {{"name", "\u007f\u2028"}}}}},
                 {{"name", "plain"}}}}}}}}}}},
        // A key that is not UTF-8: its element holds U+FFFD, written as a set writes it.
        {{"spec", {{"template", {{"spec", {{"containers", {{{"name", "bad\xff"}}, {{"name", "\xc3"}}}}}}}}}}},
        {{"metadata", {{"labels", {{"a\"b", "1"}, {"\u00e9t\u00e9", "2"}, {"tab\there", "3"}}}}},
         {"data", {{"back\\slash", "x"}}}},
        {{"metadata", {{"name", "n"}, {"uid", "u"}}},
         {"items", {1, 2}},
         {"spec",
          {{"strategy", json::object()},
           {"paused", nullptr},
           {"template", {{"metadata", {{"name", "kept"}}}, {"spec", {{"containers", {{{"name", "a"}}, json::object()}}}}}}}}},
    };
    // Each object is also walked for parts it does not have, such as the status of one without a
    // status, where the text must still be valid and read back.
    for (const auto& object : objects)
        for (auto part : {FieldSet::Part::whole, FieldSet::Part::all_but_status, FieldSet::Part::status}) {
            const FieldSet set = FieldSet::of_object(object, deployments(), part);
            // Parsing keeps one of two members with the same name, so the comparison below also
            // fails if container b, which one object lists twice, were written twice.
            const std::string text = set.to_fields_v1_text();
            // Compact JSON, members sorted: what writing its own parse gives.
            EXPECT_EQ(json::parse(text).dump(), text) << object.dump();
            EXPECT_EQ(FieldSet::from_fields_v1_text(text), set) << text;
            // text_of writes while it walks the object and builds no set, so it has to repeat the
            // order, the merging of equal keys and the escapes of the two-step way byte for byte.
            EXPECT_EQ(FieldSet::text_of(object, deployments(), part), text) << "written without the set";
        }
    // Text that is no JSON, or JSON that is no object, gives an empty set and does not throw.
    EXPECT_TRUE(FieldSet::from_fields_v1_text("not json").empty());
    EXPECT_TRUE(FieldSet::from_fields_v1_text("[1]").empty());
}

}  // namespace
}  // namespace kube_local::test
