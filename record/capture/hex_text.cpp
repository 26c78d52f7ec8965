#include "record/capture/hex_text.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vk::capture {
namespace {

// The two digits of every byte value: one 2-byte store a byte.
struct HexPairs {
    char pairs[256][2];
    constexpr HexPairs() : pairs()
    {
        constexpr char kDigits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            pairs[i][0] = kDigits[i >> 4];
            pairs[i][1] = kDigits[i & 15];
        }
    }
};
constexpr HexPairs kHexPairs;

} // namespace

char *write_hex(char *out, const std::uint8_t *data, std::size_t len)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    // 16 bytes a step: high and low nibbles interleaved, each made a digit
    // ('0' + n, and 39 more for a to f).
    const __m128i mask = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0'), letters = _mm_set1_epi8('a' - '0' - 10);
    auto digits = [&](__m128i n) {
        return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), letters));
    };
    for (; i + 16 <= len; i += 16, out += 32) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), mask);
        const __m128i lo = _mm_and_si128(x, mask);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), digits(_mm_unpacklo_epi8(hi, lo)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), digits(_mm_unpackhi_epi8(hi, lo)));
    }
#endif
    for (; i < len; ++i, out += 2)
        std::memcpy(out, kHexPairs.pairs[data[i]], 2);
    return out;
}

} // namespace vk::capture
