#include "Common/internal/fd_wait.h"

#include <cerrno>
#include <climits>
#include <poll.h>

#include "Common/internal/clock.h"

namespace vk {

WaitResult wait_fd(int fd, WaitFor direction, std::uint64_t timeout_ms)
{
    const short wanted = direction == WaitFor::Read ? POLLIN : POLLOUT;
    const std::uint64_t start = now_ms();
    for (;;) {
        const std::uint64_t elapsed = now_ms() - start;
        const std::uint64_t left = elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
        pollfd pfd{fd, wanted, 0};
        const int rc = ::poll(&pfd, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Failed;
        }
        if (rc == 0) {
            if (left > INT_MAX)
                continue;
            return WaitResult::Timeout;
        }
        // POLLERR/POLLHUP also make a socket readable or writable for the
        // next call, which then reports the condition itself.
        if (pfd.revents & (wanted | POLLERR | POLLHUP))
            return WaitResult::Ready;
        return WaitResult::NotReady;
    }
}

} // namespace vk
