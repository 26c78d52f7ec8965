// How vksim tells what went wrong: one line on standard error.
#pragma once

#include <string>

namespace vk::vksim {

// "vksim: MESSAGE", or "vksim MODE: MESSAGE" for a mode's own lines.
void report(const std::string &message, const char *mode = nullptr);

// Reports message and returns code (exit_codes.h), for
// `return fail(kExitFailed, ...)`.
int fail(int code, const std::string &message, const char *mode = nullptr);

} // namespace vk::vksim
