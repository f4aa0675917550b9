/*
 * Checks that a Boxed value can stand in for std::optional, first alone and then as members of
 * ObjectMeta. The second test sends one text through two readers, the nlohmann tree and JsonDoc,
 * and the record they give through two writers, the tree and write_json. The readers have to agree
 * on the record, the writers on the JSON, and what was written has to read back as the same
 * record.
 */
#include "kube/core/boxed.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/core/json_doc.hpp"
#include "kube/core/json_dom.hpp"
#include "kube/core/meta.hpp"

namespace {

using kube::Boxed;

TEST(Boxed, BehavesAsAnOptionalThatOwnsItsValue) {
    Boxed<std::string> empty;
    EXPECT_FALSE(empty.has_value());
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty, std::nullopt);
    EXPECT_EQ(empty.value_or("fallback"), "fallback");
    // The cast to void drops the result on purpose; what counts is that an empty box throws the
    // same exception type as an empty std::optional.
    EXPECT_THROW((void)empty.value(), std::bad_optional_access);

    Boxed<std::string> a = std::string("x");
    Boxed<std::string> copy = a;
    *copy += "y";  // a copy has a value of its own
    EXPECT_EQ(*a, "x");
    EXPECT_EQ(*copy, "xy");
    EXPECT_NE(a, copy);
    EXPECT_EQ(a, std::string("x"));
    EXPECT_EQ(a, std::optional<std::string>("x"));
    EXPECT_NE(a, std::optional<std::string>());

    copy = a;  // assigned over a value
    EXPECT_EQ(copy, a);
    copy = std::nullopt;
    EXPECT_FALSE(copy);
    copy = a;  // assigned into an empty one
    EXPECT_EQ(*copy, "x");
    copy = "z";
    EXPECT_EQ(*copy, "z");
    copy = std::optional<std::string>();
    EXPECT_FALSE(copy);

    Boxed<std::string> moved = std::move(a);
    EXPECT_EQ(*moved, "x");
    EXPECT_EQ(moved->size(), 1u);
    // The arguments go to the string's constructor, so 3 and 'q' replace the held "x" with "qqq".
    moved.emplace(3, 'q');
    EXPECT_EQ(*moved, "qqq");
    EXPECT_EQ(moved.as_optional(), std::optional<std::string>("qqq"));
    moved.reset();
    EXPECT_EQ(moved.as_optional(), std::nullopt);
    EXPECT_EQ(Boxed<int>(), Boxed<int>(std::nullopt));
}

// A flag or inline storage added to Boxed would stop the build here: even for a map, the box may
// take no more room than one pointer.
static_assert(sizeof(Boxed<kube::StringMap>) == sizeof(void*));

// Boxed members read and write as std::optional ones do, through every reading: absent, null,
// empty and present values, and a member of the wrong type.
TEST(Boxed, MembersOfObjectMetaReadAndWriteAsOptionals) {
    // The flags say which members must hold a value after reading. A null counts as absent, so the
    // second row has none, while the third row's labels are an empty map and still count as
    // present.
    struct Case {
        const char* text;
        bool labels, annotations, owners, deleting;
    };
    const Case cases[] = {
        {R"({"name":"a"})", false, false, false, false},
        {R"({"name":"a","labels":null,"annotations":null,"ownerReferences":null})", false, false, false, false},
        {R"({"name":"a","labels":{},"annotations":{"k":"v"},"deletionTimestamp":"2026-01-02T03:04:05Z",)"
         R"("ownerReferences":[{"apiVersion":"v1","kind":"K","name":"n","uid":"u"}]})",
         true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto tree = nlohmann::json::parse(c.text);
        const auto from_tree = tree.get<kube::ObjectMeta>();
        auto doc = kube::JsonDoc::parse(c.text);
        ASSERT_TRUE(doc) << doc.error();
        kube::ObjectMeta from_doc;
        kube::read_json(doc->root(), from_doc);
        EXPECT_EQ(from_tree, from_doc);
        EXPECT_EQ(from_tree.labels.has_value(), c.labels);
        EXPECT_EQ(from_tree.annotations.has_value(), c.annotations);
        EXPECT_EQ(from_tree.owner_references.has_value(), c.owners);
        EXPECT_EQ(from_tree.deletion_timestamp.has_value(), c.deleting);
        // Written back, through the tree and as text: absent members stay out, empty ones stay.
        const nlohmann::json written = from_tree;
        std::string text;
        kube::write_json(text, from_tree);
        EXPECT_EQ(nlohmann::json::parse(text), written);
        EXPECT_EQ(written.contains("labels"), c.labels);
        EXPECT_EQ(written.get<kube::ObjectMeta>(), from_tree);
    }
    // The text is valid JSON, so parsing succeeds and the error has to come from reading the
    // record, where the label value 1 is not text.
    auto bad = kube::JsonDoc::parse(R"({"labels":{"k":1}})");
    ASSERT_TRUE(bad);
    kube::ObjectMeta m;
    EXPECT_THROW(kube::read_json(bad->root(), m), kube::json_io::DecodeError);
    EXPECT_THROW((void)nlohmann::json::parse(R"({"labels":{"k":1}})").get<kube::ObjectMeta>(),
                 kube::json_io::DecodeError);
}

}  // namespace
