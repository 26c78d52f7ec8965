/*
 * Turns text into a bounded unsigned number, checking every character before conversion and
 * writing *out only on success.
 */
#include "tools/cli/number_arg.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace vk::cli {

bool parse_number(const std::string &text, std::uint64_t min, std::uint64_t max, std::uint64_t *out)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty())
        return false;
    // strtoull alone would skip leading blanks and accept a sign, turning "-1" into a huge value.
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    // Overflow shows only in errno, which strtoull never clears.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace vk::cli
