/*
 * Parses the WxH text of an image size into two bounded numbers.
 */
#include "tools/vkscan/command_options.h"

#include "tools/cli/number_arg.h"
#include "sim/scan/scan_command.h"

namespace vk::vkscan {

bool parse_size(const std::string &text, std::uint32_t *width, std::uint32_t *height)
{
    const auto x = text.find('x');
    if (x == std::string::npos)
        return false;
    std::uint64_t w = 0, h = 0;
    // Both sides go into locals first, so a bad height does not leave a new width behind with the
    // old height.
    if (!vk::cli::parse_number(text.substr(0, x), 1, vk::simscan::kMaxSide, &w) ||
        !vk::cli::parse_number(text.substr(x + 1), 1, vk::simscan::kMaxSide, &h))
        return false;
    *width = static_cast<std::uint32_t>(w);
    *height = static_cast<std::uint32_t>(h);
    return true;
}

} // namespace vk::vkscan
