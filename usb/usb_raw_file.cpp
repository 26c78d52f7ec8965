// Safe creation of the raw file in a world-writable folder.
#include "usb/usb_raw_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Common/internal/unique_fd.h"

namespace vk::usb {

void create_raw_file(const char *path)
{
    // O_NONBLOCK: a FIFO planted there must not hang the open.
    UniqueFd fd(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!fd)
        return;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        return;
    if (st.st_size != 0)
        (void)::ftruncate(fd.get(), 0);
}

} // namespace vk::usb
