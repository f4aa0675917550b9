/*
 * Runs rules through CelProgram in its two steps: compile reads the text and may refuse it, then
 * holds evaluates the program with a JSON value as self and answers a bool or an error text. The
 * tests cover rules that evaluate, rules that compile but fail while evaluating, and rules that
 * must not compile. The rules of the first two read one constant object, so changing its values
 * can change the answers expected of them.
 */
#include "kube_local/cel.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace kube_local::test {
namespace {

using nlohmann::json;

const json network = json::parse(R"({
  "metadata": {"name": "irc-1", "labels": {"tier": "chat"}},
  "spec": {"hostname": "irc.example.org", "ports": [6667, 6697],
           "listeners": [{"address": ":6667", "tls": false}, {"address": ":6697", "tls": true}],
           "limits": {"nicklen": 32}, "ratio": 0.5}})");

TEST(Cel, EvaluatesTheRulesCrdsAreWrittenIn) {
    struct Case {
        const char* rule;
        json self;
        bool holds;
    };
    const json spec = network["spec"];
    // The expected answers follow from the values in network: nicklen is 32, so 32 * 2 - 4 is 60
    // and 32 % 5 is 2; the hostname has 15 characters; one of the two listeners has tls, which
    // satisfies exists_one. Over an object such as limits, all ranges over the keys, not the
    // values.
    const Case cases[] = {
        {"size(self.metadata.name) <= 63 && self.metadata.name.matches('^[a-z]([-a-z0-9]*[a-z0-9])?$')", network, true},
        {"self.metadata.name.matches('^[a-z]+$')", network, false},
        {"!self.listeners.exists(l, l.tls) || has(self.tls)", spec, false},
        {"!has(self.route) || self.listeners.exists(l, l.tls)", spec, true},
        {"self.listeners.all(l, l.address.startsWith(':'))", spec, true},
        {"self.listeners.exists_one(l, l.tls)", spec, true},
        {"self.ports.exists(p, p > 6690) && !(6668 in self.ports)", spec, true},
        {"self.limits.nicklen * 2 - 4 == 60 && self.limits.nicklen % 5 == 2", spec, true},
        {"self.ratio < 1.0 && -self.ratio == -0.5", spec, true},
        {"self.hostname.endsWith('.org') && self.hostname.contains('example') && self.hostname.size() == 15", spec, true},
        {"self.listeners[1].tls ? self.listeners[0].address == ':6667' : false", spec, true},
        {"'nicklen' in self.limits && self.limits.all(k, k != 'topiclen')", spec, true},
        {"self.hostname + '!' == \"irc.example.org!\" && [1, 2] + [3] == [1, 2, 3]", spec, true},
        {"self.listeners.exists(l, l.address >= ':6690')", spec, true},
        // Errors are absorbed where the other side decides, as in CEL.
        {"true || self.nope", spec, true},
        {"self.nope == 1 || has(self.hostname)", spec, true},
        {"false && self.nope", spec, false},
    };
    for (const auto& c : cases) {
        auto program = CelProgram::compile(c.rule);
        ASSERT_TRUE(program) << c.rule;
        auto held = program->holds(c.self);
        // The assertion leaves the test before the result is dereferenced, and the error is read
        // only when there is one.
        ASSERT_TRUE(held) << c.rule << ": " << held.error();
        EXPECT_EQ(*held, c.holds) << c.rule;
    }
}

TEST(Cel, ReportsEvaluationErrorsAsCelDoes) {
    struct Case {
        const char* rule;
        const char* error;
    };
    // The least int is built as -9223372036854775807 - 1, because 9223372036854775808 without its
    // sign is already one past the largest int. A missing key is an error here when the other
    // operand does not decide: true leaves && open, where false would settle it.
    const Case cases[] = {
        {"self.nope == 1", "no such key: nope"},
        {"self.listeners.exists(l, l.port > 1)", "no such key: port"},
        {"self.ports[5] == 1", "index out of bounds: 5"},
        {"self.hostname > 1", "no such overload: _>_(string, int)"},
        {"self.limits.nicklen / 0 == 1", "division by zero"},
        {"self.hostname", "rule did not evaluate to a bool, but to string"},
        {"!self.hostname", "no such overload: !_(string)"},
        {"self.nope && true", "no such key: nope"},
        // Ints are 64 bits, and what does not fit is an error, not a wrapped value (the division
        // once trapped: the quotient of the least int by -1 has no int).
        {"9223372036854775807 + self.limits.nicklen > 0", "integer overflow"},
        {"-9223372036854775807 - self.limits.nicklen < 0", "integer overflow"},
        {"4611686018427387904 * 2 > 0", "integer overflow"},
        {"(-9223372036854775807 - 1) / -1 == 0", "integer overflow"},
        {"(-9223372036854775807 - 1) % -1 == 0", "integer overflow"},
        {"-(-9223372036854775807 - 1) > 0", "integer overflow"},
        {"self.huge + 1 > 0", "integer overflow"},
    };
    for (const auto& c : cases) {
        auto program = CelProgram::compile(c.rule);
        ASSERT_TRUE(program) << c.rule;
        json self = network["spec"];
        // 2^64 - 1 is valid JSON but has no 64-bit signed int, so the overflow comes from the data
        // and not from a literal in the rule.
        self["huge"] = std::numeric_limits<std::uint64_t>::max();
        auto held = program->holds(self);
        ASSERT_FALSE(held) << c.rule;
        EXPECT_EQ(held.error(), c.error) << c.rule;
    }
}

TEST(Cel, DoesNotCompileWhatItCannotRead) {
    // Some of these are CEL that is not supported, such as oldSelf, map and duration, others are
    // broken text. Both must fail at compile, before any object is evaluated.
    for (const char* rule : {"self.x == oldSelf.x", "self.items.map(i, i.name).size() > 0", "duration(self.d) > 0",
                             "self.name.lowerAscii() == 'a'", "other.x == 1", "self.list.exists(x)", "(self.a",
                             "self.a == ", "self.a == 'unclosed", "self.a ==== 1", "r'raw' == self.a", ""})
        EXPECT_FALSE(CelProgram::compile(rule)) << rule;
    // Nesting far beyond any rule written by hand is refused, not followed down the stack.
    EXPECT_FALSE(CelProgram::compile(std::string(100000, '(') + "true" + std::string(100000, ')')));
    EXPECT_FALSE(CelProgram::compile(std::string(100000, '!') + "true"));
    // Modest nesting has to stay accepted, so the depth limit cannot simply be set very low.
    EXPECT_TRUE(CelProgram::compile(std::string(20, '(') + "true" + std::string(20, ')')));
    // So is a chain of operators as long: each puts the tree, and its evaluation, a level deeper.
    auto chain = [](const char* op, int n) {
        std::string rule = "true";
        for (int i = 0; i < n; ++i) rule += op;
        return rule;
    };
    EXPECT_FALSE(CelProgram::compile(chain(" && true", 20000)));
    // substr(4) cuts the leading "true" off the chain, which leaves "1 + 1 + 1 ... > 0".
    EXPECT_FALSE(CelProgram::compile("1" + chain(" + 1", 20000).substr(4) + " > 0"));
    auto short_chain = CelProgram::compile(chain(" && true", 20));
    ASSERT_TRUE(short_chain);
    // An evaluation error counts as false here and so fails the test.
    EXPECT_TRUE(short_chain->holds(network["spec"]).value_or(false));
}

}  // namespace
}  // namespace kube_local::test
