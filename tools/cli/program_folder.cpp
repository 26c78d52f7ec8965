/*
 * Finds the running executable's folder through the /proc/self/exe link; a path that can't be
 * resolved becomes an empty string.
 */
#include "tools/cli/program_folder.h"

#include <climits>
#include <cstdlib>

namespace vk::cli {

std::string real_path(const std::string &path)
{
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

std::string program_folder()
{
    const std::string exe = real_path("/proc/self/exe");
    const auto slash = exe.rfind('/');
    // /usr/bin/tool gives /usr/bin, without a trailing slash.
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

} // namespace vk::cli
