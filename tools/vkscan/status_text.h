// Text of a scanner's status record for `vkscan status`.
#pragma once

#include <string>

#include "Common/structure.h"

namespace vk::vkscan {

// The record's fields one per line, with the error bits decoded.
std::string status_text(const ResponseDeviceInfo &info);

// "scanner error" for the error bit of HighErrorCode, plus the other bits in hex
// ("none" when no bit is set).
std::string high_error_text(unsigned char code);

} // namespace vk::vkscan
