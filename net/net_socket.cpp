#include "net/net_socket.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

#include "Common/internal/scanner_wire.h"

namespace vk::net {

UniqueFd open_inet_socket(int type, int protocol)
{
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, protocol));
    if (fd.get() != 0)
        return fd;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 1));
    const int saved = errno;
    fd.reset();
    errno = saved;
    return moved;
}

sockaddr_in scanner_endpoint(std::uint32_t ip)
{
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(kScannerPort);
    endpoint.sin_addr.s_addr = ip;
    return endpoint;
}

} // namespace vk::net
