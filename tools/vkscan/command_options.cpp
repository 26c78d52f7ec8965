#include "command_options.h"

#include <cerrno>
#include <cstdlib>

#include "scan_command.h"

namespace vkscan {

bool parse_count(const std::string &text, std::uint64_t min, std::uint64_t max, std::uint64_t *out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, text.rfind("0x", 0) == 0 ? 16 : 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool parse_size(const std::string &text, std::uint32_t *width, std::uint32_t *height)
{
    const auto x = text.find('x');
    if (x == std::string::npos)
        return false;
    std::uint64_t w = 0, h = 0;
    if (!parse_count(text.substr(0, x), 1, simscan::kMaxSide, &w) ||
        !parse_count(text.substr(x + 1), 1, simscan::kMaxSide, &h))
        return false;
    *width = static_cast<std::uint32_t>(w);
    *height = static_cast<std::uint32_t>(h);
    return true;
}

} // namespace vkscan
