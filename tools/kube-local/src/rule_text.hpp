#pragma once
// What the checks of custom resources share about texts: lengths counted in characters, as
// schemas and CEL count them, and patterns read by RE2, as the API server reads them (Go's
// regexp), in linear time.

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace kube_local {

inline std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The compiled pattern, or null when RE2 cannot read it (a pattern a real server would have
// refused in the CRD is not held against objects).
inline std::shared_ptr<const RE2> compile_pattern(const std::string& pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, options);
    return re->ok() ? re : nullptr;
}

}  // namespace kube_local
