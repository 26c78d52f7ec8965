/*
 * Grows the output once to its final size and fills the new tail in place: blocks of sixteen bytes
 * through SSE2 where the build has it, then the remainder through a digit table, both giving
 * identical text.
 */
#include "record/recorder/hex_append.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vk::record {

void append_hex(const std::uint8_t *data, std::size_t len, std::string *out)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t at = out->size();
    out->resize(at + 2 * len);
    char *p = out->data() + at;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Each byte's two nibbles side by side (high first), then '0' + n, and
    // 'a' - 10 + n where n > 9.
    const __m128i low = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0'),
                  letters = _mm_set1_epi8('a' - '0' - 10);
    const auto digits = [&](__m128i n) {
        return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), letters));
    };
    for (; i + 16 <= len; i += 16, p += 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        // The shift works on 16-bit lanes, so the mask clears bits that come from the neighbouring
        // byte. 0x3c gives 3 and 12; 12 + 48 + 39 is 99, 'c'.
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low), lo = _mm_and_si128(v, low);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), digits(_mm_unpacklo_epi8(hi, lo)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16), digits(_mm_unpackhi_epi8(hi, lo)));
    }
#endif
    for (; i < len; ++i, p += 2) {
        p[0] = kDigits[data[i] >> 4];
        p[1] = kDigits[data[i] & 15];
    }
}

} // namespace vk::record
