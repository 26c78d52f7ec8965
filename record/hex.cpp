#include "hex.h"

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

std::string to_hex(const std::uint8_t *data, std::size_t len)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (std::size_t i = 0; i < len; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 15];
    }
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
