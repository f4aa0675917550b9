#pragma once
// What the credential readers do with a Secret once they have it, and the check that a value can
// travel to Ergo through its environment override. No I/O.

#include <optional>
#include <string>
#include <string_view>

#include "kube/core/core_v1.hpp"
#include "network_operator/types.hpp"

namespace network_operator {

// Lossy UTF-8: valid sequences unchanged, each maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The value of `key`: from `data` (bytes, lossy UTF-8) first, then, when `string_data_too`, from
// stringData (text as it is); absent when neither holds it. Never trimmed.
std::optional<std::string> credential_value(const kube::Secret& secret, std::string_view key, bool string_data_too);

// A text naming the Secret and the key (never the value) of the first found value that cannot
// reach Ergo intact through its override (see resources::survives_override); absent when both can.
std::optional<std::string> credential_problem(const ErgoNetwork& network, const std::optional<std::string>& oper_hash,
                                              const std::optional<std::string>& oauth2_secret);

}  // namespace network_operator
