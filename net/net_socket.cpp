#include "net_socket.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

int open_inet_socket(int type, int protocol)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd != 0)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}
