#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "Common/fd_wait.h"
#include "net/velkor_net.h"

namespace {

constexpr int kMaxConnectSeconds = 5;

void set_nonblocking(int sd, int on)
{
    int value = on;
    ::ioctl(sd, FIONBIO, &value);
}

} // namespace

int Nonb_Connect(int sd, struct sockaddr *scanner_addr, int addrlen, int timeout)
{
    set_nonblocking(sd, 1);
    if (timeout < 1 || timeout > kMaxConnectSeconds)
        timeout = kMaxConnectSeconds;

    int pending = 0;
    if (::connect(sd, scanner_addr, static_cast<socklen_t>(addrlen)) != 0) {
        if (errno != EINPROGRESS)
            return -1;
        const vk::WaitResult waited = vk::wait_fd(sd, vk::WaitFor::Write, static_cast<std::uint64_t>(timeout) * 1000);
        if (waited == vk::WaitResult::Timeout || waited == vk::WaitResult::Failed) {
            VK_INFO("Connect failed sd=%d,timeout=%d,err=%s\n", sd, timeout, std::strerror(errno));
            return -1;
        }
        if (waited != vk::WaitResult::Ready) {
            VK_INFO("FD_ISSET---------\n");
            return -1;
        }
        socklen_t len = sizeof pending;
        if (::getsockopt(sd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
            pending = 0;
    }
    set_nonblocking(sd, 0);
    return pending == 0 ? 0 : -1;
}
