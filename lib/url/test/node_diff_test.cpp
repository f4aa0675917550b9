// Differential test: the same href (or the same failure) as Node.js's URL for a generated corpus
// of inputs that stress the parser's corners.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

struct Case {
    std::string input;
    std::string base;  // empty: none
};

// Portable choices: the raw engine output, never a distribution (those differ by library).
class Picker {
public:
    explicit Picker(std::uint32_t seed) : engine_(seed) {}
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    std::mt19937 engine_;
};

std::vector<Case> corpus() {
    static const char* schemes[] = {"http", "HTTPS", "Ws", "wss", "ftp", "file", "FILE", "sc", "mailto",
                                    "data", "javascript", "blob", "git+ssh", "h-t.tp"};
    static const char* after_scheme[] = {"://", "://", "://", ":", ":/", ":\\\\", ":///", ":/\\", "://\\", ":////"};
    static const char* userinfo[] = {"", "", "", "user@", "us:er@", "a%40b:c@", "@", "u:p:q@", "u@v@",
                                     "\xff@", "us er:pa ss@", ":@", "\xC3\xA9:\xC3\xBC@", "[x]@", "a/b@",
                                     "client-id:s3cr%3At@", "u;=:p|^@", "x:@"};
    static const char* hosts[] = {"example.com", "EXAMPLE.Com", "xn--bcher-kva.de", "b\xC3\xBC" "cher.de", "a..b",
                                  "0x7f.1", "127.0.0.1", "0300.0250.0.1", "1.2.3", "4294967295", "4294967296",
                                  "[::1]", "[1:0:0:0:0:0:0:1]", "[::ffff:192.168.0.1]", "[1::2::3]", "[0:0::1:0:0]",
                                  "%41.com", "%zz", "ex%2Eample", "a b", "a<b", "", "localhost", "LOCALHOST",
                                  "xn--a", "fa\xC3\x9F.de", "\xE6\x97\xA5\xE6\x9C\xAC.jp", "\xE2\x98\x83.net",
                                  "exa#mple", "h", "1.2.3.4.", "09.1", "0x", "a.0x", "foo.09", "[v1.x]", "[::1",
                                  "%E2%98%83.com", "www.EXAMPLE.org.", "-x-.y", "ab--c.com", "\xEF\xBC\xA1.com"};
    static const char* ports[] = {"", "", "", ":", ":80", ":443", ":0", ":65535", ":65536", ":8o", ":00080", ":21"};
    static const char* paths[] = {"", "/", "/a/b", "/a/../b", "/./x", "/%2e%2E/x", "/a b", "/\xC3\xBC", "\\a\\b",
                                  "/C:/x", "/c|/x", "//x", "/.//x", "/%", "/%zz", "/{}^`", "/a/b/..", "/..",
                                  "/a/./b/.", "/%2e", "/a%2F..", "/ \t\n/", "/\x01\x7f"};
    static const char* queries[] = {"", "", "?", "?a=b&c", "?'\"<>", "?\xC3\xA9", "?%", "?q=a b", "??", "?`{}"};
    static const char* fragments[] = {"", "", "#", "#f", "#a b", "#`<>", "#\xC3\xA9", "##", "#?x"};
    static const char* bases[] = {"http://example.com/dir/file?q#f", "file:///C:/dir/file", "file://host/a/b",
                                  "sc://h/a/b", "sc:/a/b", "mailto:x@y", "https://u:p@h:8443/a/b/c"};
    static const char* relatives[] = {"../x", "./y", "//h2/p", "?q2", "#f2", "c:", "C|/x", "/\\x", "\\\\srv\\s",
                                      "", "..", "a:b", "sc:", "http:rel", "file:f", "/..//x", "%2e%2e/x", " \t?x"};
    static const char mutations[] = {' ', '\t', '%', '@', ':', '/', '\\', '#', '?', '[', ']', '.', '\x01', '\x7f',
                                     '\xff', '\xc3', 'A', 'z', '0', '\0'};

    Picker p(20240601);
    std::vector<Case> cases;
    for (int i = 0; i < 4000; ++i) {
        Case c;
        if (p.chance(25)) {
            c.base = p.pick(bases);
            c.input = p.pick(relatives);
            if (p.chance(50)) c.input += p.pick(paths);
        } else {
            c.input = std::string(p.pick(schemes)) + p.pick(after_scheme) + p.pick(userinfo) + p.pick(hosts) +
                      p.pick(ports) + p.pick(paths) + p.pick(queries) + p.pick(fragments);
        }
        // Mixed case, stray characters, ill-formed UTF-8, surrounding blanks.
        if (p.chance(30))
            for (char& ch : c.input)
                if (p.chance(30) && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        int stray = p.chance(40) ? static_cast<int>(p.below(3)) + 1 : 0;
        for (int k = 0; k < stray; ++k) c.input.insert(p.below(c.input.size() + 1), 1, p.pick(mutations));
        if (p.chance(5)) c.input = " \x01" + c.input + "\x1f ";
        cases.push_back(std::move(c));
    }
    return cases;
}

std::string hex(std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char ch : s) {
        auto b = static_cast<unsigned char>(ch);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string find_node() {
    if (const char* env = std::getenv("NODE"); env != nullptr && *env != '\0') return env;
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        std::filesystem::path candidate = std::filesystem::path(dir) / "node";
        if (std::filesystem::exists(candidate)) return candidate.string();
    }
    return {};
}

// Node 20's URL (ada 2.9) departs from the current URL Standard, which this library and the
// conformance data follow, in a few ways. A difference is accepted only when one of these
// explains it exactly; anything else fails the test.
const char* node_divergence(const Case& c, const std::expected<url::Url, url::Error>& mine, const nlohmann::json& node) {
    if (!mine) {
        // "a#b" against "mailto:x": no scheme and an opaque-path base fail unless the input
        // starts with '#'; Node resolves it.
        if (mine.error().code == url::Errc::missing_scheme && !c.base.empty() && url::parse(c.base)->has_opaque_path() &&
            node.is_string())
            return "node resolves a relative input against an opaque-path base";
        return nullptr;
    }
    if (!node.is_string()) return nullptr;
    const std::string theirs = node;
    const std::string href(mine->href());
    const std::size_t path_end = mine->pathname_end_offset();
    // '^' joined the path percent-encode set after ada 2.9.
    auto caret = [](std::string t) {
        for (std::size_t i; (i = t.find("%5E")) != std::string::npos;) t.replace(i, 3, "^");
        return t;
    };
    if (c.input.find('^') != std::string::npos && caret(href) == caret(theirs))
        return "node does not percent-encode '^' in paths";
    // "sc://h/..": shortening the empty path leaves it empty, then the empty segment is
    // appended, giving "/"; Node leaves no path.
    if (!mine->is_special() && mine->pathname() == "/" &&
        theirs == href.substr(0, path_end - 1) + href.substr(path_end))
        return "node drops the path \"/\" left by a final \"..\" in a non-special URL";
    // "sc://h/a/.@/b/.?x": a final "." segment goes; Node keeps it in some paths.
    if (!mine->pathname().empty() && mine->pathname().back() == '/' &&
        theirs == href.substr(0, path_end) + "." + href.substr(path_end))
        return "node keeps a final \".\" segment";
    return nullptr;
}

TEST(NodeDifferential, SameHrefAndSameFailuresAsNode) {
    const std::string node = find_node();
    if (node.empty()) GTEST_SKIP() << "node is not installed (set NODE=/path/to/node): differential test skipped";
    const auto cases = corpus();
    auto dir = std::filesystem::temp_directory_path() / ("url-node-diff-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream in(dir / "cases");
        for (const auto& c : cases) in << hex(c.input) << (c.base.empty() ? "" : " " + hex(c.base)) << '\n';
    }
    std::string cmd = node + " test/node_href.js " + (dir / "cases").string() + " " + (dir / "hrefs").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream results(dir / "hrefs");
    std::vector<nlohmann::json> hrefs;
    for (std::string line; std::getline(results, line);) hrefs.push_back(nlohmann::json::parse(line));
    std::filesystem::remove_all(dir);
    ASSERT_EQ(hrefs.size(), cases.size());

    int parsed = 0, failed = 0;
    std::map<std::string, int> divergences;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        std::optional<url::Url> base;
        if (!c.base.empty()) base = url::parse(c.base).value();
        auto u = url::parse(c.input, base ? &*base : nullptr);
        nlohmann::json mine = u ? nlohmann::json(std::string(u->href())) : nlohmann::json(nullptr);
        (u ? parsed : failed)++;
        if (mine != hrefs[i]) {
            if (const char* why = node_divergence(c, u, hrefs[i])) {
                ++divergences[why];
                continue;
            }
        }
        EXPECT_EQ(mine, hrefs[i]) << "DIFF input " << nlohmann::json(c.input).dump(-1, ' ', false,
                                                                          nlohmann::json::error_handler_t::replace)
                                  << " base " << nlohmann::json(c.base) << " mine " << mine << " node " << hrefs[i];
    }
    std::cout << cases.size() << " inputs: " << parsed << " parsed, " << failed << " failed\n";
    for (const auto& [why, count] : divergences) std::cout << "  " << count << " accepted differences: " << why << "\n";
}

}  // namespace
