#pragma once
// Finding the next byte of JSON text that needs a look, sixteen bytes at a time (eight on
// machines without SSE2): the texts the operators write and read run long between their
// quotes, escapes and line ends.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kube::text_scan {

// The position of the first byte at or after `i` that is a control byte (below 0x20), '"',
// '\\' or not ASCII (0x80 and above); `s.size()` when there is none.
inline std::size_t next_special(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    // A signed compare below 0x20 flags control bytes and, being negative, every byte from
    // 0x80 up.
    const auto flagged16 = [](const char* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
            _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    if (s.size() >= 16) {
        for (; i + 16 <= s.size(); i += 16)
            if (const unsigned f = flagged16(s.data() + i); f != 0) return i + static_cast<std::size_t>(std::countr_zero(f));
        if (i >= s.size()) return s.size();
        // The last one to fifteen bytes: the text's last sixteen, those before `i` masked off.
        const std::size_t skip = 16 - (s.size() - i);
        const unsigned f = flagged16(s.data() + s.size() - 16) >> skip;
        return f == 0 ? s.size() : i + static_cast<std::size_t>(std::countr_zero(f));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        // Exact for the lowest flagged byte, which is the only one used: a borrow can only
        // flag bytes above a byte that is flagged anyway.
        const auto zero_bytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
        const auto flagged = [&zero_bytes](std::uint64_t w) {
            return ((w - 0x20 * ones) & ~w & highs)  // below 0x20
                   | zero_bytes(w ^ ('"' * ones)) | zero_bytes(w ^ ('\\' * ones)) | (w & highs);
        };
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (const std::uint64_t f = flagged(w); f != 0) return i + static_cast<std::size_t>(std::countr_zero(f)) / 8;
        }
        if (i >= s.size()) return s.size();
        // The last one to seven bytes of a text of eight or more: its last eight bytes, those
        // before `i` shifted out and spaces (never flagged) shifted in above.
        if (s.size() >= 8) {
            const std::size_t left = s.size() - i;
            std::uint64_t w;
            std::memcpy(&w, s.data() + s.size() - 8, 8);
            w = (w >> (8 * (8 - left))) | ((0x20 * ones) << (8 * left));
            const std::uint64_t f = flagged(w);
            return f == 0 ? s.size() : i + static_cast<std::size_t>(std::countr_zero(f)) / 8;
        }
    }
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return i;
    }
    return i;
}

}  // namespace kube::text_scan
