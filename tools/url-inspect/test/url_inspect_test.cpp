#include "inspect.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

TEST(Inspect, PrintsEveryComponent) {
    auto j = url_inspect::inspect("HTTPS://u:p@Example.com:8443/a/../b?x#y", {});
    EXPECT_EQ(j, nlohmann::json::parse(R"({"input":"HTTPS://u:p@Example.com:8443/a/../b?x#y",
        "href":"https://u:p@example.com:8443/b?x#y","protocol":"https:","username":"u","password":"p",
        "host":"example.com:8443","hostname":"example.com","port":"8443","pathname":"/b","search":"?x",
        "hash":"#y","origin":"https://example.com:8443"})"));
}

TEST(Inspect, FailuresAndCredentials) {
    struct Case {
        const char* name;
        const char* input;
        std::optional<std::string> user, pass;
        const char* href;   // nullptr: an error
        const char* error;
    } cases[] = {
        {"credentials set", "https://auth.example/token", "id", "s@cret", "https://id:s%40cret@auth.example/token", nullptr},
        {"file url", "file:///x", "id", std::nullopt, nullptr, "cannot set username"},
        {"password on mailto", "mailto:a@b", std::nullopt, "p", nullptr, "cannot set password"},
        {"parse failure", "https://exa mple/", std::nullopt, std::nullopt, nullptr, "invalid host"},
        {"relative without base", "/x", std::nullopt, std::nullopt, nullptr, "missing scheme"},
    };
    for (const auto& c : cases) {
        url_inspect::Options options;
        options.username = c.user;
        options.password = c.pass;
        auto j = url_inspect::inspect(c.input, options);
        EXPECT_EQ(j["input"], c.input) << c.name;
        if (c.href != nullptr) {
            EXPECT_EQ(j.value("href", ""), c.href) << c.name << ": " << j;
        } else {
            EXPECT_EQ(j.value("error", ""), c.error) << c.name << ": " << j;
            EXPECT_FALSE(j.contains("href")) << c.name;
        }
    }
}

struct Run {
    int status;
    std::string out, err;
};

Run run(const std::string& args, const std::string& stdin_text) {
    const char* exe = std::getenv("URL_INSPECT");
    if (exe == nullptr) throw std::runtime_error("URL_INSPECT is not set (run through ctest)");
    auto dir = std::filesystem::temp_directory_path() / ("url-inspect-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "in", std::ios::binary) << stdin_text;
    std::string cmd = std::string(exe) + " " + args + " <" + (dir / "in").string() + " >" + (dir / "out").string() +
                      " 2>" + (dir / "err").string();
    int status = std::system(cmd.c_str());
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    Run r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir / "out"), slurp(dir / "err")};
    std::filesystem::remove_all(dir);
    return r;
}

std::vector<nlohmann::json> lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

TEST(Program, ReadsLinesFromStdinAgainstABase) {
    // The bad line (invalid UTF-8 and a forbidden host code point) is reported and the rest
    // still comes out; the exit status says something failed.
    auto r = run("--base https://h/dir/ --username 'a b'", "x?q\r\nhttps://\xff bad/\n//other/y\n");
    ASSERT_EQ(r.status, 1) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0]["href"], "https://a%20b@h/dir/x?q");
    EXPECT_EQ(out[1]["error"], "invalid domain");
    EXPECT_EQ(out[1]["input"], "https://\xEF\xBF\xBD bad/");
    EXPECT_EQ(out[2]["href"], "https://a%20b@other/y");
}

TEST(Program, TakesArgumentsAndRefusesABadBase) {
    auto ok = run("'sc://H/p' 'http://[::ffff:1.2.3.4]:80'", "");
    ASSERT_EQ(ok.status, 0) << ok.err;
    auto out = lines(ok.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["host"], "H");
    EXPECT_EQ(out[1]["href"], "http://[::ffff:102:304]/");

    auto bad = run("--base nope x", "");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("invalid base url: missing scheme"), std::string::npos) << bad.err;
    EXPECT_TRUE(bad.out.empty());
}

}  // namespace
