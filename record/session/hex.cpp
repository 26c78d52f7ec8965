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

bool read_hex(std::string_view text, std::uint8_t *to, std::size_t *bad_at)
{
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    int bad = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // 32 digits a step (a replay decodes whole images while the program
    // reads): a digit is '0'-'9' as it is, or a letter once lower-cased
    // ('A'-'F' and 'a'-'f' only: lower-casing makes no other byte one).
    const __m128i below_digits = _mm_set1_epi8('0' - 1), above_digits = _mm_set1_epi8('9' + 1);
    const __m128i below_letters = _mm_set1_epi8('a' - 1), above_letters = _mm_set1_epi8('f' + 1);
    const __m128i lower = _mm_set1_epi8(0x20), digit_base = _mm_set1_epi8('0');
    const __m128i letter_base = _mm_set1_epi8('a' - 10), low_bytes = _mm_set1_epi16(0x00ff);
    auto values = [&](__m128i c, int *valid) {
        const __m128i l = _mm_or_si128(c, lower);
        const __m128i is_digit = _mm_and_si128(_mm_cmpgt_epi8(c, below_digits), _mm_cmpgt_epi8(above_digits, c));
        const __m128i is_letter = _mm_and_si128(_mm_cmpgt_epi8(l, below_letters), _mm_cmpgt_epi8(above_letters, l));
        *valid &= _mm_movemask_epi8(_mm_or_si128(is_digit, is_letter));
        const __m128i v = _mm_or_si128(_mm_and_si128(_mm_sub_epi8(c, digit_base), is_digit),
                                       _mm_and_si128(_mm_sub_epi8(l, letter_base), is_letter));
        // Each 16-bit lane holds a byte's high digit, then its low one.
        return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, low_bytes), 4), _mm_srli_epi16(v, 8));
    };
    int valid = 0xffff;
    for (; i + 32 <= text.size() && valid == 0xffff; i += 32) {
        const __m128i a = values(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i)), &valid);
        const __m128i b = values(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 16)), &valid);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i / 2), _mm_packus_epi16(a, b));
    }
    if (valid != 0xffff)
        bad = -1;
#endif
    for (; i + 1 < text.size(); i += 2) {
        const int hi = kDigitTable.value[in[i]], lo = kDigitTable.value[in[i + 1]];
        bad |= hi | lo; // negative once any digit is not one
        to[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (bad < 0 || text.size() % 2 != 0) {
        // The first offending character, as before: a bad digit, else the odd length.
        for (std::size_t i = 0; i < text.size(); ++i)
            if (kDigitTable.value[in[i]] < 0)
                return *bad_at = i, false;
        return *bad_at = text.size(), false;
    }
    return true;
}

bool from_hex(std::string_view text, std::vector<std::uint8_t> *out, std::size_t *bad_at)
{
    out->resize(text.size() / 2);
    if (read_hex(text, out->data(), bad_at))
        return true;
    out->clear();
    return false;
}

} // namespace vk::session
