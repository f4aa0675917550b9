/*
 * Checks the selector parsers and the YAML reader on plain text, with no store behind them. Each
 * test hands a string to a parse function that yields a value or an error, asserts success before
 * it dereferences the value, and then compares matches or documents with what is expected.
 * Documents are compared as nlohmann values, so the number 1 and the string "1" differ. The tests
 * share no state and can run in any order.
 */
#include "kube_local/selector.hpp"

#include <gtest/gtest.h>

#include "kube_local/yaml_json.hpp"

namespace kube_local {
namespace {

using nlohmann::json;

TEST(LabelSelector, MatchesLikeTheApiServer) {
    const json labels = {{"app", "irc"}, {"tier", "web"}, {"example.com/owner", "me"}};
    struct Case {
        const char* selector;
        bool matches;
    };
    // Negative forms hold for an absent key: missing!=x, !missing and missing notin (db) all
    // match. Requirements parted by commas must all hold, so app=irc,tier=db fails on tier alone.
    const Case cases[] = {
        {"", true},
        {"app=irc", true},
        {"app==irc", true},
        {"app=web", false},
        {"app!=web", true},
        {"app!=irc", false},
        {"missing!=x", true},
        {"app", true},
        {"!app", false},
        {"!missing", true},
        {"tier in (web, db)", true},
        {"tier in (db)", false},
        {"tier notin (db)", true},
        {"missing notin (db)", true},
        {"app=irc,tier=db", false},
        {"app=irc, tier in (web)", true},
        {"example.com/owner=me", true},
    };
    for (const auto& c : cases) {
        auto sel = LabelSelector::parse(c.selector);
        ASSERT_TRUE(sel) << c.selector << ": " << sel.error();
        EXPECT_EQ(sel->matches(labels), c.matches) << c.selector;
    }
    // Null stands for an object without labels; the double negative passes when matches() answers
    // true.
    EXPECT_FALSE(LabelSelector::parse("")->matches(nullptr) == false) << "an empty selector matches unlabelled objects";
    for (const char* bad : {"a in (b", "a,,b", "a b=c", "=x", "a in ()", "a notin ( )"})
        EXPECT_FALSE(LabelSelector::parse(bad)) << bad;
}

TEST(FieldSelector, SupportsNameAndNamespace) {
    auto sel = FieldSelector::parse("metadata.name=demo,metadata.namespace!=kube-system");
    ASSERT_TRUE(sel);
    EXPECT_TRUE(sel->matches("default", "demo"));
    EXPECT_FALSE(sel->matches("kube-system", "demo"));
    EXPECT_FALSE(sel->matches("default", "other"));
    // The pointer must be non-null before it is read below; it leads to the name that
    // metadata.name=demo demands.
    ASSERT_NE(sel->pinned_name(), nullptr);
    EXPECT_EQ(*sel->pinned_name(), "demo");
    EXPECT_FALSE(FieldSelector::parse("spec.nodeName=x"));
    EXPECT_FALSE(FieldSelector::parse("metadata.name"));
}

TEST(YamlDocuments, TypeScalarsAndSplitDocuments) {
    // The quoted '1' stays a string and ~ becomes null. Nothing stands between the two --- lines,
    // and that empty document is skipped, which leaves two results rather than three.
    auto docs = parse_yaml_documents("a: 1\nb: '1'\nc: true\nd: ~\ne: 1.5\nf: text\ng: [x, 2]\n---\n---\nh: {}\n");
    ASSERT_TRUE(docs) << docs.error();
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ((*docs)[0], json::parse(R"({"a":1,"b":"1","c":true,"d":null,"e":1.5,"f":"text","g":["x",2]})"));
    EXPECT_EQ((*docs)[1], json::parse(R"({"h":{}})"));
    auto from_json = parse_yaml_document(R"({"a":"x","n":-3,"s":"true"})");
    ASSERT_TRUE(from_json);
    EXPECT_EQ(*from_json, json::parse(R"({"a":"x","n":-3,"s":"true"})"));
    EXPECT_FALSE(parse_yaml_document("a: [b"));
    EXPECT_FALSE(parse_yaml_document(""));
}

// Aliases are read where they are named, within what the text could hold without them: nine
// lines of aliases of aliases would otherwise make 387 million strings ("billion laughs").
TEST(YamlDocuments, AliasesExpandWithinTheTextsSize) {
    auto named = parse_yaml_document("base: &b {image: ergo, port: 6667}\nfirst: *b\nsecond: *b\n");
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ((*named)["second"], json::parse(R"({"image":"ergo","port":6667})"));

    std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i < 9; ++i) {
        laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int j = 0; j < 9; ++j) laughs += (j ? ", *l" : "*l") + std::to_string(i - 1);
        laughs += "]\n";
    }
    // Eight strings under a, named eight times, make 64 values from 53 characters, so one level of
    // aliases is enough to be refused.
    const std::string eightfold = "a: &a [x,x,x,x,x,x,x,x]\nb: [*a,*a,*a,*a,*a,*a,*a,*a]\n";
    for (const std::string& text : {laughs, "other: doc\n---\n" + laughs, eightfold}) {
        auto docs = parse_yaml_documents(text);
        ASSERT_FALSE(docs) << text;
        EXPECT_EQ(docs.error(), "document contains excessive aliasing");
    }
}

}  // namespace
}  // namespace kube_local
