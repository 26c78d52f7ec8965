#include "command_options.h"

#include "number_arg.h"
#include "scan_command.h"

namespace vkscan {

bool parse_size(const std::string &text, std::uint32_t *width, std::uint32_t *height)
{
    const auto x = text.find('x');
    if (x == std::string::npos)
        return false;
    std::uint64_t w = 0, h = 0;
    if (!vkcli::parse_number(text.substr(0, x), 1, simscan::kMaxSide, &w) ||
        !vkcli::parse_number(text.substr(x + 1), 1, simscan::kMaxSide, &h))
        return false;
    *width = static_cast<std::uint32_t>(w);
    *height = static_cast<std::uint32_t>(h);
    return true;
}

} // namespace vkscan
