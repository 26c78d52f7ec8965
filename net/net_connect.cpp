#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "Common/internal/fd_wait.h"
#include "Common/internal/log.h"
#include "net/net_operations.h"

namespace vk::net {

namespace {

constexpr int kMaxConnectSeconds = 5;

void set_nonblocking(int sd, int on)
{
    int value = on;
    ::ioctl(sd, FIONBIO, &value);
}

} // namespace

int connect_within(int sd, sockaddr *scanner_addr, int addrlen, int timeout)
{
    set_nonblocking(sd, 1);
    if (timeout < 1 || timeout > kMaxConnectSeconds)
        timeout = kMaxConnectSeconds;

    int pending = 0;
    if (::connect(sd, scanner_addr, static_cast<socklen_t>(addrlen)) != 0) {
        if (errno != EINPROGRESS)
            return -1;
        const WaitResult waited = wait_fd(sd, WaitFor::Write, static_cast<std::uint64_t>(timeout) * 1000);
        if (waited == WaitResult::Timeout || waited == WaitResult::Failed) {
            VK_LOG_INFO("Connect failed sd=%d,timeout=%d,err=%s\n", sd, timeout, std::strerror(errno));
            return -1;
        }
        if (waited != WaitResult::Ready) {
            VK_LOG_INFO("FD_ISSET---------\n");
            return -1;
        }
        socklen_t len = sizeof pending;
        if (::getsockopt(sd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
            pending = 0;
    }
    set_nonblocking(sd, 0);
    return pending == 0 ? 0 : -1;
}

} // namespace vk::net
