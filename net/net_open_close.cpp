// Opening a scanner's connection, draining it and closing it again.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "Common/internal/clock.h"
#include "Common/internal/drain_limit.h"
#include "Common/internal/fd_wait.h"
#include "Common/internal/log.h"
#include "Common/internal/unique_fd.h"
#include "net/net_operations.h"
#include "net/net_registry.h"
#include "net/net_socket.h"

namespace vk::net {

namespace {

constexpr int kConnectSeconds = 5;
constexpr std::size_t kDrainBufferSize = 512;
// Receive time-out of the drain: it ends after this much silence.
const std::uint64_t g_close_timeout = 5000;
// While the scanner is silent, the drain looks at the cancel flag this often.
constexpr std::uint64_t kCancelSliceMs = 200;

} // namespace

int open_device(unsigned int ip)
{
    if (get_sd_by_ip(ip) != 0) {
        VK_LOG_WARN("Reopen device\n");
        return OPEN_REOPEN;
    }
    UniqueFd sock = open_inet_socket(SOCK_STREAM, 0);
    if (!sock) {
        VK_LOG_ERR("Create socket failed.\n");
        return OPEN_FAIL;
    }
    sockaddr_in peer = scanner_endpoint(ip);
    if (connect_within(sock.get(), reinterpret_cast<sockaddr *>(&peer), sizeof peer, kConnectSeconds) == -1) {
        VK_LOG_ERR("Error connecting to socket\n");
        return OPEN_FAIL;
    }
    prepare_connection(sock.get());
    const int sd = sock.get();
    if (!add_opened_list(sock, ip))
        return OPEN_FAIL;
    VK_LOG_INFO("socketfd==%d\n", sd);
    return OPEN_SUCCESS;
}

int close_device(unsigned int ip)
{
    VK_LOG_INFO("Net: Run into close_device\n");
    if (get_sd_by_ip(ip) == 0) {
        VK_LOG_WARN("Device not open\n");
        return CLOSE_NOTOPEN;
    }
    drain(ip);
    UniqueFd sd = delete_opened_list(ip);
    // A close that fails on Linux has released the descriptor all the same,
    // and another thread of the host may own that number by now: nothing
    // more is done with it.
    (void)sd.reset();
    VK_LOG_INFO("Close success\n");
    return CLOSE_SUCCESS;
}

void drain(unsigned int ip)
{
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(g_close_timeout / 1000);
    timeout.tv_usec = 0;

    // From calloc, not new: a failed allocation is a message and an empty
    // drain (the close goes on), never an exception, and the buffer is
    // zero-filled like every buffer the library takes.
    auto *buffer = static_cast<unsigned char *>(std::calloc(1, kDrainBufferSize));
    if (!buffer) {
        VK_LOG_ERR("clear_unread_data Allocate memory fail.\n");
        return;
    }
    const int sd = get_sd_by_ip(ip);
    if (sd == 0) {
        std::free(buffer);
        return;
    }
    // Every receive below follows a poll and does not block, so this time-out
    // bounds none of them: the silence is measured by the poll. It is set
    // still, and its failure reported, as hosts' logs have always shown it.
    if (::setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        VK_LOG_ERR("Setsockopt(set time out) failed.\n");
    VK_LOG_INFO("Begin clear data...\n");

    // Each chunk starts the silence wait anew; a signal does not shorten it.
    // The wait is cut into slices so that a cancel is seen while the scanner
    // is silent, and the whole drain ends after kDrainLimitMs (drain_limit.h).
    const std::uint64_t silence_ms = static_cast<std::uint64_t>(timeout.tv_sec) * 1000;
    unsigned int total = 0;
    const std::uint64_t started = now_ms();
    std::uint64_t last = started;
    for (;;) {
        const std::uint64_t now = now_ms();
        const std::uint64_t waited = now - last;
        if (waited >= silence_ms)
            break;
        const DrainStep step = drain_step(started, now, g_bCancel.exchange(false));
        if (step == DrainStep::Cancelled) {
            VK_LOG_INFO("Drain cancelled\n");
            break;
        }
        if (step == DrainStep::TooLong) {
            VK_LOG_WARN("Drain stopped after %llu ms: the scanner kept sending\n",
                        static_cast<unsigned long long>(kDrainLimitMs));
            break;
        }
        const std::uint64_t wait =
            std::min({silence_ms - waited, drain_time_left(started, now), kCancelSliceMs});
        const WaitResult ready = wait_fd(sd, WaitFor::Read, wait);
        if (ready == WaitResult::Timeout)
            continue; // the checks above decide
        if (ready == WaitResult::Failed)
            break;
        const ssize_t got = ::recv(sd, buffer, kDrainBufferSize, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        total += static_cast<unsigned int>(got);
        last = now_ms();
    }
    VK_LOG_INFO("%d bytes data unreaded\n", total);
    std::free(buffer);
}

} // namespace vk::net
