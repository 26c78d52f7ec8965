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

bool from_hex(std::string_view text, std::vector<std::uint8_t> *out, std::size_t *bad_at)
{
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i)
        if (hex_digit(text[i]) < 0)
            return *bad_at = i, false;
    if (text.size() % 2 != 0)
        return *bad_at = text.size(), false;
    out->resize(text.size() / 2);
    for (std::size_t i = 0; i < out->size(); ++i)
        (*out)[i] = static_cast<std::uint8_t>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
    return true;
}

} // namespace vk::session
