#include "record/session/hex.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vk::session {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

// The two digits of every byte value, so that a byte costs one store.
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
    // 16 bytes a step: the high and low nibbles interleaved, each made a
    // digit ('0' + n, and 39 more for a to f).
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

void append_hex(std::string *out, const std::uint8_t *data, std::size_t len)
{
    const std::size_t at = out->size();
    out->resize(at + len * 2);
    write_hex(out->data() + at, data, len);
}

std::string to_hex(const std::uint8_t *data, std::size_t len)
{
    std::string out;
    append_hex(&out, data, len);
    return out;
}

namespace {

// hex_digit() of every byte value, for the long payloads of a session.
struct DigitTable {
    signed char value[256];
};

constexpr DigitTable make_digit_table()
{
    DigitTable t{};
    for (int c = 0; c < 256; ++c)
        t.value[c] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                     : -1);
    return t;
}

constexpr DigitTable kDigitTable = make_digit_table();

} // namespace

bool from_hex(std::string_view text, std::vector<std::uint8_t> *out, std::size_t *bad_at)
{
    out->resize(text.size() / 2);
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    std::uint8_t *to = out->data();
    int bad = 0;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = kDigitTable.value[in[i]], lo = kDigitTable.value[in[i + 1]];
        bad |= hi | lo; // negative once any digit is not one
        to[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (bad < 0 || text.size() % 2 != 0) {
        // The first offending character, as before: a bad digit, else the odd length.
        out->clear();
        for (std::size_t i = 0; i < text.size(); ++i)
            if (kDigitTable.value[in[i]] < 0)
                return *bad_at = i, false;
        return *bad_at = text.size(), false;
    }
    return true;
}

} // namespace vk::session
