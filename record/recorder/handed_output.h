// The session file that `vksim record` decided and opened for the recorded
// command, handed to the recorder in every process of it:
// VKRECORD_FD=N:DEV:INO names an inherited descriptor of the file, and
// VKRECORD_CLAIM=N:DEV:INO the read end of a pipe that holds one byte. The
// first process that takes the byte records the session; each descriptor
// is checked to be the file it was (a program may close descriptors it
// does not know and open others).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "Common/internal/unique_fd.h"

namespace vk::recorder {

struct HandedFd {
    int fd = -1;
    std::uint64_t dev = 0, ino = 0;
};

// "N:DEV:INO" of fd (an open descriptor), for the environment.
inline std::string handed_text(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return "";
    return std::to_string(fd) + ":" + std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
           std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

// False when text is not "N:DEV:INO".
inline bool parse_handed(const char *text, HandedFd *out)
{
    int end = 0;
    return text && std::sscanf(text, "%d:%" SCNu64 ":%" SCNu64 "%n", &out->fd, &out->dev, &out->ino, &end) == 3 &&
           text[end] == '\0' && out->fd >= 0;
}

// Whether the descriptor is still the file it was handed as.
inline bool still_handed(const HandedFd &h)
{
    struct stat st{};
    return ::fstat(h.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == h.dev &&
           static_cast<std::uint64_t>(st.st_ino) == h.ino;
}

// Takes the claim's byte; false when another process has it (or the
// descriptor is not the claim any more).
inline bool take_claim(const HandedFd &claim)
{
    if (!still_handed(claim))
        return false;
    const int flags = ::fcntl(claim.fd, F_GETFL);
    if (flags < 0 || ::fcntl(claim.fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    char byte = 0;
    ssize_t n;
    while ((n = ::read(claim.fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

// A close-on-exec descriptor of this process's own on the handed output;
// invalid (errno EBADF) when the descriptor is not that file any more.
inline vk::UniqueFd own_output(const HandedFd &out)
{
    if (!still_handed(out)) {
        errno = EBADF;
        return vk::UniqueFd();
    }
    return vk::UniqueFd(::fcntl(out.fd, F_DUPFD_CLOEXEC, 3));
}

} // namespace vk::recorder
