#include "preload_env.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace vksim {

std::string absolute_path(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX] = {};
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

void add_sanitizer_preload_option(std::vector<std::string> *env)
{
#if defined(__SANITIZE_ADDRESS__)
    const char *asan = std::getenv("ASAN_OPTIONS");
    env->push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                   "verify_asan_link_order=0");
#else
    (void)env;
#endif
}

} // namespace vksim
