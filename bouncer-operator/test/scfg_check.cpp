/*
 * Turns configuration text into a list of directives and stops at the first fault. read() cuts the
 * text into lines, skips blank and comment lines, and passes the others to split() for unquoting.
 * It then checks the name and the parameter count against a constant table, and repeats against a
 * set local to the call. A fault comes back as an error string, never with a partial list.
 */
#include "scfg_check.hpp"

#include <map>
#include <set>

namespace scfg_check {

namespace {

// Both bounds are inclusive and leave out the directive's own name.
struct Arity {
    std::size_t min;
    std::size_t max;
};

// soju v0.10.1's directives (see soju(1)); SIZE_MAX for "any number".
const std::map<std::string, Arity, std::less<>>& directives() {
    static const std::map<std::string, Arity, std::less<>> table{
        {"listen", {1, 1}},
        {"hostname", {1, 1}},
        {"title", {1, 1}},
        {"tls", {2, 2}},
        {"db", {2, 2}},
        {"message-store", {1, 2}},
        {"log", {1, 2}},
        {"file-upload", {2, 2}},
        {"http-origin", {1, SIZE_MAX}},
        {"http-ingress", {1, 1}},
        {"accept-proxy-ip", {1, SIZE_MAX}},
        {"max-user-networks", {1, 1}},
        {"motd", {1, 1}},
        {"upstream-user-ip", {1, 2}},
        {"disable-inactive-user", {1, 1}},
        {"enable-user-on-auth", {1, 1}},
        {"auth", {1, 2}},
    };
    return table;
}

bool repeatable(std::string_view name) { return name == "listen" || name == "auth"; }

}  // namespace

std::expected<std::vector<std::string>, std::string> split(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Without this, trailing blanks would add an empty word to the result.
        if (i == line.size()) break;
        std::string word;
        bool quoted_word = false;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            char c = line[i];
            if (c == '"' || c == '\'') {
                if (!word.empty() || quoted_word) return std::unexpected(std::string("quote in the middle of a word"));
                char q = c;
                ++i;
                bool closed = false;
                while (i < line.size()) {
                    // A backslash makes the next character literal within either kind of quote, so
                    // "a\"b" gives a"b and \n gives a plain n.
                    if (line[i] == '\\' && i + 1 < line.size()) {
                        word.push_back(line[i + 1]);
                        i += 2;
                        continue;
                    }
                    // Only the quote that opened the word closes it: "it's" gives it's.
                    if (line[i] == q) {
                        closed = true;
                        ++i;
                        break;
                    }
                    word.push_back(line[i++]);
                }
                if (!closed) return std::unexpected(std::string("unterminated quote"));
                quoted_word = true;
                if (i < line.size() && line[i] != ' ' && line[i] != '\t')
                    return std::unexpected(std::string("text right after a closing quote"));
                continue;
            }
            if (c == '\\' && i + 1 < line.size()) {
                word.push_back(line[i + 1]);
                i += 2;
                continue;
            }
            word.push_back(c);
            ++i;
        }
        // Added even when empty, so title "" has one parameter.
        words.push_back(std::move(word));
    }
    return words;
}

std::expected<std::vector<Directive>, std::string> read(std::string_view text) {
    std::vector<Directive> out;
    std::set<std::string, std::less<>> seen;
    int number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // Counted before any line is skipped, so blank and comment lines keep the reported numbers
        // in step with the text.
        ++number;
        auto where = "line " + std::to_string(number) + ": ";
        // Comments are checked too, and a carriage return counts as a fault. The cast keeps UTF-8
        // bytes from comparing as negative where char is signed.
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                return std::unexpected(where + "control character");
        auto first = line.find_first_not_of(" \t");
        // A # later in the line is ordinary text: title a #b has two parameters and is refused.
        if (first == std::string_view::npos || line[first] == '#') continue;
        auto words = split(line);
        if (!words) return std::unexpected(where + words.error());
        // The line has a non-blank character, so a successful split holds at least one word.
        const std::string& name = words->front();
        if (name == "{" || name == "}" || words->back() == "{")
            return std::unexpected(where + "blocks are not used by soju");
        auto arity = directives().find(name);
        if (arity == directives().end()) return std::unexpected(where + "unknown directive " + name);
        std::size_t n = words->size() - 1;
        if (n < arity->second.min || n > arity->second.max)
            return std::unexpected(where + name + " takes " + std::to_string(arity->second.min) + " to " +
                                   std::to_string(arity->second.max) + " parameters, got " + std::to_string(n));
        // insert() reports false for a name already seen; repeatable names never enter the set.
        if (!repeatable(name) && !seen.insert(name).second)
            return std::unexpected(where + "directive " + name + " must not be specified more than once");
        out.push_back(Directive{name, std::vector<std::string>(words->begin() + 1, words->end()), number});
    }
    return out;
}

}  // namespace scfg_check
