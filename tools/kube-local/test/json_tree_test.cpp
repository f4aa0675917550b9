#include "kube_local/json_tree.hpp"

#include <gtest/gtest.h>

namespace kube_local {
namespace {

using nlohmann::json;

// The value's text with each number's type beside it: `==` takes 1u and 1 for equal.
std::string typed(const json& j) {
    switch (j.type()) {
    case json::value_t::object: {
        std::string out = "{";
        for (const auto& [k, v] : j.items()) out += k + ":" + typed(v) + ",";
        return out + "}";
    }
    case json::value_t::array: {
        std::string out = "[";
        for (const auto& v : j) out += typed(v) + ",";
        return out + "]";
    }
    case json::value_t::number_unsigned: return j.dump() + "u";
    case json::value_t::number_integer: return j.dump() + "i";
    case json::value_t::number_float: return j.dump() + "f";
    default: return j.dump();
    }
}

// nlohmann's own parser reads every text here as the server reads it.
TEST(ReadTree, BuildsWhatAParserBuilds) {
    const char* texts[] = {
        "null",
        "true",
        R"("text with \"escapes\" \n and \u00e9")",
        "0",
        "-1",
        "18446744073709551615",                       // the largest unsigned
        "-9223372036854775808",                       // the smallest signed
        "123456789012345678901234567890",             // past 64 bits: a double
        "1.5e3",
        "[]",
        "{}",
        R"({"b":1,"a":2,"c":{"z":[],"y":{}}})",       // members out of order
        R"({"a":1,"b":2,"c":3})",                     // in order
        R"({"a":1,"b":2,"a":3})",                     // repeated: the last is kept
        R"({"b":1,"b":{"x":1},"a":0})",               // repeated, of another type
        R"([1,-2,"x",[[],[{}]],{"k":null},false])",
        R"({"metadata":{"name":"n","managedFields":[{"manager":"m"}]}})",  // kept, as the body has it
    };
    for (const char* text : texts) {
        auto mine = read_tree(text);
        const json expected = json::parse(text);
        ASSERT_TRUE(mine.has_value()) << text << ": " << mine.error();
        EXPECT_EQ(*mine, expected) << text;
        EXPECT_EQ(typed(*mine), typed(expected)) << text;
    }
}

TEST(ReadTree, RefusesWhatIsNotJson) {
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    // Deeper than a server reads (1024 levels), as well as broken text.
    const std::string texts[] = {"", "{", R"({"a":})", "[1,]", "nul", R"({"a":1} trailing)", deep};
    for (const auto& text : texts) {
        auto tree = read_tree(text);
        ASSERT_FALSE(tree.has_value()) << text.substr(0, 40);
        EXPECT_FALSE(tree.error().empty()) << text.substr(0, 40);
    }
}

}  // namespace
}  // namespace kube_local
