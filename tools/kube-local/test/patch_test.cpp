#include "kube_local/patch.hpp"

#include <gtest/gtest.h>

namespace kube_local {
namespace {

using nlohmann::json;

TEST(MergePatch, FollowsRfc7386) {
    struct Case {
        const char* target;
        const char* patch;
        const char* result;
    };
    // The examples of RFC 7386, appendix A.
    const Case cases[] = {
        {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {R"({"a":"b"})", R"({"a":null})", R"({})"},
        {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
        {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
        {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
        {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
        {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
        {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
        {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merge_patch(json::parse(c.target), json::parse(c.patch)), json::parse(c.result)) << c.patch;
}

TEST(JsonPatch, AppliesEveryOperationOrNone) {
    const json doc = json::parse(R"({"a":{"b":[1,2,3]},"m~n":1,"x/y":2})");
    struct Case {
        const char* name;
        const char* ops;
        const char* result;  // null: fails
        JsonPatchError::Kind failure = JsonPatchError::Kind::failed;
    };
    const Case cases[] = {
        {"add member", R"([{"op":"add","path":"/c","value":1}])", R"({"a":{"b":[1,2,3]},"m~n":1,"x/y":2,"c":1})"},
        {"insert in array", R"([{"op":"add","path":"/a/b/1","value":9}])", R"({"a":{"b":[1,9,2,3]},"m~n":1,"x/y":2})"},
        {"append", R"([{"op":"add","path":"/a/b/-","value":4}])", R"({"a":{"b":[1,2,3,4]},"m~n":1,"x/y":2})"},
        {"escaped tokens", R"([{"op":"remove","path":"/m~0n"},{"op":"replace","path":"/x~1y","value":3}])", R"({"a":{"b":[1,2,3]},"x/y":3})"},
        {"move", R"([{"op":"move","from":"/a/b","path":"/b"}])", R"({"a":{},"b":[1,2,3],"m~n":1,"x/y":2})"},
        {"copy", R"([{"op":"copy","from":"/a/b/0","path":"/first"}])", R"({"a":{"b":[1,2,3]},"m~n":1,"x/y":2,"first":1})"},
        {"test passes", R"([{"op":"test","path":"/a/b","value":[1,2,3]}])", R"({"a":{"b":[1,2,3]},"m~n":1,"x/y":2})"},
        {"test of absence", R"([{"op":"test","path":"/none","value":null}])", R"({"a":{"b":[1,2,3]},"m~n":1,"x/y":2})"},
        {"failing test undoes earlier ops", R"([{"op":"add","path":"/c","value":1},{"op":"test","path":"/a/b/0","value":2}])", nullptr},
        {"test of a missing path", R"([{"op":"test","path":"/none","value":1}])", nullptr},
        {"replace missing", R"([{"op":"replace","path":"/none","value":1}])", nullptr},
        {"index out of range", R"([{"op":"add","path":"/a/b/7","value":1}])", nullptr},
        {"append to a missing list", R"([{"op":"add","path":"/none/-","value":1}])", nullptr},
        {"leading zero index", R"([{"op":"remove","path":"/a/b/01"}])", nullptr},
        {"move into own child", R"([{"op":"move","from":"/a","path":"/a/b/x"}])", nullptr},
        {"unknown op", R"([{"op":"merge","path":"/a"}])", nullptr, JsonPatchError::Kind::malformed},
        {"missing value", R"([{"op":"add","path":"/a"}])", nullptr, JsonPatchError::Kind::malformed},
        {"bad pointer", R"([{"op":"add","path":"a","value":1}])", nullptr, JsonPatchError::Kind::malformed},
        {"bad escape", R"([{"op":"add","path":"/a~2","value":1}])", nullptr, JsonPatchError::Kind::malformed},
        {"not an array", R"({"op":"add"})", nullptr, JsonPatchError::Kind::malformed},
    };
    for (const auto& c : cases) {
        auto r = json_patch(doc, json::parse(c.ops));
        if (c.result) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, json::parse(c.result)) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name << ": " << r->dump();
            EXPECT_EQ(r.error().kind, c.failure) << c.name << ": " << r.error().message;
        }
    }
    json many = json::array();
    for (int i = 0; i < 10001; ++i) many.push_back({{"op", "test"}, {"path", "/a"}, {"value", doc["a"]}});
    auto too_many = json_patch(doc, many);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, JsonPatchError::Kind::too_many);

    // Copies may add 3 MiB in all: copying a member into itself forty times would double the
    // document forty times. Up to the limit they are made.
    const json start = {{"m", {{"a", std::string(1000, 'x')}}}};
    auto doubling = [](int times) {
        json ops = json::array();
        for (int i = 0; i < times; ++i) ops.push_back({{"op", "copy"}, {"from", "/m"}, {"path", "/m/c" + std::to_string(i)}});
        return ops;
    };
    auto bounded = json_patch(start, doubling(40));
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().kind, JsonPatchError::Kind::failed);
    EXPECT_TRUE(bounded.error().message.starts_with("Unable to complete the copy, the accumulated size increase of copy is "))
        << bounded.error().message;
    EXPECT_TRUE(bounded.error().message.ends_with(", exceeding the limit 3145728")) << bounded.error().message;
    auto within = json_patch(start, doubling(10));
    ASSERT_TRUE(within) << within.error().message;
    EXPECT_GT(within->dump().size(), 1000u * 1024);
}

}  // namespace
}  // namespace kube_local
