// The one parser of numbers on the tools' command lines.
#pragma once

#include <cstdint>
#include <string>

namespace vk::cli {

// A whole number in [min, max]: decimal, or hex after "0x"/"0X". No sign,
// blank, empty text or trailing characters.
bool parse_number(const std::string &text, std::uint64_t min, std::uint64_t max, std::uint64_t *out);

} // namespace vk::cli
