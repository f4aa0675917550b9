#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "test_data.hpp"
#include "url/url.hpp"

namespace {

using Setter = std::function<void(url::Url&, std::string_view)>;

std::string getter(const url::Url& u, std::string_view name) {
    if (name == "href") return std::string(u.href());
    if (name == "protocol") return std::string(u.protocol());
    if (name == "username") return std::string(u.username());
    if (name == "password") return std::string(u.password());
    if (name == "host") return std::string(u.host());
    if (name == "hostname") return std::string(u.hostname());
    if (name == "port") return std::string(u.port());
    if (name == "pathname") return std::string(u.pathname());
    if (name == "search") return std::string(u.search());
    if (name == "hash") return std::string(u.hash());
    if (name == "origin") return u.origin();
    ADD_FAILURE() << "unknown getter " << name;
    return {};
}

// The setters this library has; the API's setters ignore failures, so these do too (the
// expected values say the URL stays as it was).
const std::map<std::string, Setter>& setters() {
    static const std::map<std::string, Setter> table = {
        {"username", [](url::Url& u, std::string_view v) { (void)u.set_username(v); }},
        {"password", [](url::Url& u, std::string_view v) { (void)u.set_password(v); }},
        {"href", [](url::Url& u, std::string_view v) { (void)u.set_href(v); }},
        {"search", [](url::Url& u, std::string_view v) { u.set_search(v); }},
        {"hash", [](url::Url& u, std::string_view v) { u.set_hash(v); }},
    };
    return table;
}

TEST(SettersTestData, UsernamePasswordHrefSearchAndHash) {
    auto data = url::testing::load("setters_tests.json");
    int passed = 0;
    for (const auto& [group, setter] : setters()) {
        ASSERT_TRUE(data.contains(group)) << group;
        for (const auto& t : data[group]) {
            const std::string href = t["href"];
            auto u = url::parse(href);
            ASSERT_TRUE(u) << group << ": " << href << " does not parse";
            setter(*u, t["new_value"].get<std::string>());
            std::string problem;
            for (const auto& [name, want] : t["expected"].items()) {
                std::string got = getter(*u, name);
                if (got != want.get<std::string>()) problem += " " + name + "=\"" + got + "\" (want " + want.dump() + ")";
            }
            auto again = url::parse(u->href());
            if (!again || again->href() != u->href()) problem += " the result does not reparse to itself";
            EXPECT_TRUE(problem.empty()) << group << " on " << nlohmann::json(href) << " to " << t["new_value"] << ":"
                                         << problem;
            if (problem.empty()) ++passed;
        }
    }
    std::cout << "setters_tests.json (username, password, href, search, hash): " << passed << " passed\n";
}

}  // namespace
