/*
 * Takes a snapshot of the open descriptors from /proc/self/fd, compares two snapshots, and polls
 * until nothing new is left. The comparison works on the tables alone; the wait takes a fresh
 * snapshot each round.
 */
#include "tests/support/leak_check/descriptor_table.h"

#include <dirent.h>
#include <sys/stat.h>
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
    const int own = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor of this listing itself,
        // which is closed before the table is returned.
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        OpenDescriptor open;
        struct stat st{};
        // Another thread may close the descriptor after it was listed; the entry then stays in the
        // table with device and inode 0.
        if (::fstat(static_cast<int>(fd), &st) == 0) {
            open.dev = st.st_dev;
            open.ino = st.st_ino;
        }
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminator, so the string is built from the returned length.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        open.target = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
        fds[static_cast<int>(fd)] = open;
    }
    ::closedir(dir);
    return fds;
}

DescriptorTable opened_since(const DescriptorTable &before, const DescriptorTable &now)
{
    DescriptorTable opened;
    for (const auto &[fd, open] : now) {
        const auto it = before.find(fd);
        if (it == before.end() || !it->second.same_file(open))
            opened.emplace(fd, open);
    }
    return opened;
}

bool wait_for_descriptors_within(const DescriptorTable &allowed, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!opened_since(allowed, descriptor_table()).empty()) {
        // Checked only after a look at the table, so even a limit of zero looks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace vk::testing
