#include "sim/preload/preload_env.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace vk::preload {
namespace {

// value and more joined by ':', either left out when empty.
std::string joined(const std::string &value, const std::string &more)
{
    return value.empty() ? more : more.empty() ? value : value + ":" + more;
}

std::string current(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

} // namespace

std::vector<std::string> preload_environment(const std::vector<std::string> &libs, Place place)
{
    std::string added;
    for (const std::string &lib : libs)
        added = joined(added, lib);
    const std::string old = current("LD_PRELOAD");
    std::vector<std::string> env = {"LD_PRELOAD=" + (place == Place::First ? joined(added, old) : joined(old, added))};
#if defined(__SANITIZE_ADDRESS__)
    env.push_back("ASAN_OPTIONS=" + joined(current("ASAN_OPTIONS"), "verify_asan_link_order=0"));
#endif
    return env;
}

std::string absolute_path(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX] = {};
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

} // namespace vk::preload
