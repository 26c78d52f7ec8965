#include "tools/vksim/report.h"

#include <cstdio>

namespace vk::vksim {

void report(const std::string &message, const char *mode)
{
    std::fprintf(stderr, "vksim%s%s: %s\n", mode ? " " : "", mode ? mode : "", message.c_str());
}

int fail(int code, const std::string &message, const char *mode)
{
    report(message, mode);
    return code;
}

} // namespace vk::vksim
