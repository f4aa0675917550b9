#pragma once
// Loading the URL Standard's conformance data (test/data, from web-platform-tests) and the
// short list of cases this build cannot pass.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace url::testing {

// Escaped lone surrogates become "\\uFFFD".
std::string replace_lone_surrogates(std::string_view json_text);

// Reads test/data/<name>; the tests run in lib/url.
nlohmann::json load(std::string_view name);

// Why a case of the host data may fail with this build's ICU (a mapping that changed in a
// Unicode version after the one ICU implements), or nullptr when it must pass. `file` is the
// data file's name, `input` the case's input.
const char* unicode_version_reason(std::string_view file, std::string_view input);

}  // namespace url::testing
