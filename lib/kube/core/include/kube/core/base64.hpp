#pragma once
// Standard base64 (RFC 4648 section 4, with padding), as Kubernetes writes Secret data and the
// `*-data` members of a kubeconfig.

#include <expected>
#include <string>
#include <string_view>

namespace kube {

std::string base64_encode(std::string_view bytes);

// Decodes padded base64. Whitespace (line breaks in hand-written kubeconfigs) is skipped; any
// other character outside the alphabet, a wrong length or misplaced padding is an error whose
// text says what was wrong.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace kube
