/*
 * Occupies the low descriptor numbers with duplicates of /dev/null until the lowest free one
 * reaches the limit, and gives them back on destruction. Each step of the constructor records its
 * error and stops; the destructor undoes whatever was done up to then. A separate helper lists the
 * process's sockets.
 */
#include "tests/support/reliability/low_fd_fill.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vk::testing {

LowFdFill::LowFdFill(int below) : below_(below)
{
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
        error_ = std::string("getrlimit: ") + std::strerror(errno);
        return;
    }
    // The extra 1024 leave room above the filled range for the code under test: 1100 asks for a
    // limit of 2124.
    const rlim_t wanted = static_cast<rlim_t>(below) + 1024;
    if (saved_.rlim_cur < wanted) {
        rlimit more = saved_;
        more.rlim_cur = wanted;
        if (more.rlim_max != RLIM_INFINITY && more.rlim_max < wanted)
            more.rlim_max = wanted; // root may raise the hard limit too
        if (::setrlimit(RLIMIT_NOFILE, &more) != 0) {
            error_ = std::string("setrlimit: ") + std::strerror(errno);
            return;
        }
        raised_ = true;
    }
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) {
        error_ = std::string("open /dev/null: ") + std::strerror(errno);
        return;
    }
    // Kept in the list even if its own number is above the range, so that the destructor closes
    // it.
    taken_.push_back(null_fd);
    // F_DUPFD takes the lowest free number atomically, so a descriptor that
    // another thread opens meanwhile is never replaced.
    for (;;) {
        const int fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            error_ = std::string("F_DUPFD: ") + std::strerror(errno);
            return;
        }
        // The lowest free number is outside the range, so the range is full. This one is closed to
        // leave it for the next open.
        if (fd >= below) {
            ::close(fd);
            break;
        }
        taken_.push_back(fd);
    }
}

LowFdFill::~LowFdFill()
{
    for (int fd : taken_)
        ::close(fd);
    // The old limit comes back only if it was changed here.
    if (raised_)
        ::setrlimit(RLIMIT_NOFILE, &saved_);
}

std::vector<int> socket_descriptors()
{
    std::vector<int> fds;
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        char target[128];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // The link text of a socket reads like "socket:[1234]"; the listing's own descriptor
        // refers to a directory and drops out here.
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0)
            fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    // The directory order is not promised to be numeric.
    std::sort(fds.begin(), fds.end());
    return fds;
}

} // namespace vk::testing
