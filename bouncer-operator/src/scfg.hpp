#pragma once
// Writing soju's configuration syntax (scfg) so that no value can change the file's structure.
//
// A word made only of [A-Za-z0-9._:/@=+,-] is written as it is; every other word, the empty one
// included, is written in double quotes with `\` and `"` escaped by a backslash. Control
// characters (a newline among them) cannot be carried by the syntax at all and are written as
// spaces. So each call yields exactly one directive line whose parameters are the given values.

#include <initializer_list>
#include <string>
#include <string_view>

namespace bouncer::scfg {

std::string word(std::string_view value);

// "name param1 param2\n"; `name` is one of the operator's own directive names.
std::string directive(std::string_view name, std::initializer_list<std::string_view> params);

// "# text\n", with control characters written as spaces.
std::string comment(std::string_view text);

}  // namespace bouncer::scfg
