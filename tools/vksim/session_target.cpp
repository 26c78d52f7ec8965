#include "tools/vksim/session_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Common/internal/unique_fd.h"

namespace vk::vksim {

std::string session_target_refusal(mode_t type)
{
    if (S_ISDIR(type))
        return "it is a folder";
    if (S_ISBLK(type))
        return "it is a block device";
    return "";
}

bool prepare_session_target(const std::string &path, std::string *reason)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        *reason = session_target_refusal(st.st_mode);
        if (!reason->empty())
            return false;
        // Opening a FIFO for writing would wait for its reader.
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
            if (::access(path.c_str(), W_OK) == 0)
                return true;
            *reason = std::strerror(errno);
            return false;
        }
    }
    const vk::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) {
        *reason = std::strerror(errno);
        return false;
    }
    // An older session goes now: whatever holds a session once the command
    // runs was recorded by it. Only a regular file is emptied.
    bool ok = true;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
        *reason = std::strerror(errno);
        ok = false;
    }
    return ok;
}

} // namespace vk::vksim
