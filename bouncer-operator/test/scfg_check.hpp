#pragma once
// A reader of soju's configuration syntax for the tests, strict where soju is: scfg words and
// quoting (a quote may not open mid-word, nor a word follow a closing quote, nor a quote stay
// open), no blocks, and soju's directives with their number of parameters, each at most once
// except `listen` and `auth`. It reads what soju would read, so a test can look at the
// directives rather than at the text.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace scfg_check {

struct Directive {
    std::string name;
    std::vector<std::string> params;
    int line = 0;
};

// The directives of `text`, or a description of the first fault with its line number.
std::expected<std::vector<Directive>, std::string> read(std::string_view text);

// The words of one line (no comment handling), or a description of the fault.
std::expected<std::vector<std::string>, std::string> split(std::string_view line);

}  // namespace scfg_check
