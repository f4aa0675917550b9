#pragma once
// Bytes from Secrets as text.

#include <string>
#include <string_view>

namespace bouncer {

// `bytes` as UTF-8 text: every maximal invalid subsequence (in the sense of the Unicode
// standard's "substitution of maximal subparts") becomes one U+FFFD; valid text is unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace bouncer
