/*
 * Sets up a listening socket in the constructor and later hands out its queued connections; a
 * failed step leaves error text and no descriptor.
 */
#include "tests/support/reliability/kernel_listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/net/namespaces.h"
#include "sim/net/sim_scanner.h"

namespace vk::testing {

KernelListener::KernelListener(std::uint32_t address)
{
    // A socket stays in the network namespace it was created in, so accept_one() need not enter it
    // again.
    vk::netsim::NetnsScope in_scanner(vk::netsim::scanner_netns_fd());
    if (!in_scanner.ok()) {
        error_ = "cannot enter the scanner namespace";
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(vk::netsim::kScannerPort);
    // Stored unconverted, so the caller passes the address in network byte order.
    local.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || ::listen(fd, 16) != 0) {
        // The text is built before close(), which may overwrite errno.
        error_ = std::string("bind/listen: ") + std::strerror(errno);
        ::close(fd);
        return;
    }
    fd_ = fd;
}

KernelListener::~KernelListener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int KernelListener::accept_one(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    // A poll error or interrupting signal also gives -1, possibly before the timeout.
    if (::poll(&p, 1, timeout_ms) != 1)
        return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

} // namespace vk::testing
