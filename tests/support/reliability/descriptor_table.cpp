/*
 * Reads the process's open descriptors from /proc/self/fd and holds them against an earlier table.
 * The wait takes a fresh table on each pass, so it notices what other threads close in between;
 * nothing is kept from call to call.
 */
#include "descriptor_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace vk::testing {

DescriptorTable descriptor_table()
{
    DescriptorTable fds;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    // The listing needs a descriptor of its own, which is gone again on return, so it is left out.
    const int own = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        fds[static_cast<int>(fd)] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
    }
    ::closedir(dir);
    return fds;
}

bool wait_for_descriptors_within(const DescriptorTable &allowed, std::chrono::milliseconds limit)
{
    const auto within = [&allowed] {
        for (const auto &[fd, target] : descriptor_table()) {
            const auto it = allowed.find(fd);
            // A number that is missing now is fine; an extra one, or one with another target, is
            // not.
            if (it == allowed.end() || it->second != target)
                return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!within()) {
        // The deadline is tested after a look at the table, so a limit of zero still gets one
        // look.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace vk::testing
