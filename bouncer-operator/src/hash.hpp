#pragma once
// The configuration hash that ties a bouncer's pod template to its configuration text.
//
// SipHash-1-3 with both keys zero, over the text's bytes followed by one 0xFF byte, written as
// exactly 16 lowercase hexadecimal digits. No seed enters: the same text gives the same hash in
// every process, so an unchanged configuration never restarts the pods. The hash of the empty
// text is "30406ea523c53def".

#include <cstdint>
#include <string>
#include <string_view>

namespace bouncer {

// SipHash with 1 compression and 3 finalisation rounds, keys k0 and k1.
std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

std::string config_hash(std::string_view config_data);

// The first `hex_digits` lowercase hexadecimal digits of the SHA-256 of `data` (at most 64).
std::string sha256_hex(std::string_view data, std::size_t hex_digits = 64);

}  // namespace bouncer
