// The error for an option getopt_long refused with '?'.
#pragma once

#include <string>

namespace vk::cli {

// After getopt_long returned '?' for argv (its optstring: shorts): an
// unknown short option as "unknown option '-x'", an unknown or ambiguous
// long one as "unknown option '--name'" (as given), and a long option that
// takes no value but was given one as "--name takes no value".
std::string refused_option(char *const *argv, const std::string &shorts);

} // namespace vk::cli
