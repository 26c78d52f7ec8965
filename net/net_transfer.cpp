// Data over a scanner's connection: Read in 2 s slices with cancel and
// status checks, Write within one time budget.
#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <utility>

#include "Common/internal/clock.h"
#include "Common/internal/fd_wait.h"
#include "Common/internal/log.h"
#include "Common/internal/scanner_wire.h"
#include "net/net_operations.h"
#include "net/net_registry.h"

namespace vk::net {

namespace {

constexpr std::uint64_t kReadSliceMs = 2000;
constexpr std::uint64_t kStatusSilenceMs = 20000;
// Time budget of one Write, summed over its waits.
const std::uint64_t g_write_timeout = 5000;

// One receive into buffer. `more_queued` tells whether the kernel reported
// bytes left in the queue after it.
ssize_t receive(int sd, unsigned char *buffer, std::size_t size, int flags, bool &more_queued)
{
    iovec part{buffer, size};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(sd, &message, flags);
    more_queued = false;
    if (got <= 0)
        return got;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
            int left = 0;
            std::memcpy(&left, CMSG_DATA(c), sizeof left);
            more_queued = left > 0;
        }
    }
    return got;
}

// When the last receive on the connection left bytes queued (its node's
// hint), receives at once without a wait and returns true with `got` and
// `more_queued` set. False, with errno as it was and the hint dropped, when
// there was no hint or the queue was empty after all: as if this had not
// been tried.
bool receive_queued(Opened_Device &connection, unsigned char *into, std::size_t wanted, ssize_t &got,
                    bool &more_queued)
{
    if (!std::exchange(connection.more_queued, false))
        return false;
    const int saved_errno = errno;
    got = receive(connection.socket_descriptor.get(), into, wanted, MSG_DONTWAIT, more_queued);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        errno = saved_errno;
        return false;
    }
    return true;
}

// Sleeps until the tick `until`, keeping the deadline across signals.
void pause_until(std::uint64_t until)
{
    for (;;) {
        const std::uint64_t now = now_ms();
        if (now >= until)
            return;
        const std::uint64_t left = until - now;
        ::poll(nullptr, 0, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    }
}

// The scanner still answers and reports no error, or has not been silent for
// longer than the status bound since the last data (measured once the query
// is over): the idle Read goes on.
bool status_allows_waiting(unsigned int ip, std::uint64_t last_data_tick)
{
    ResponseDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    if (query_status(ip, &info) == 0)
        return !reports_scanner_error(info);
    return now_ms() - last_data_tick <= kStatusSilenceMs;
}

} // namespace

void prepare_connection(int sd)
{
    const int on = 1;
    (void)::setsockopt(sd, SOL_TCP, TCP_INQ, &on, sizeof on);
}

int read(unsigned int ip, unsigned char *pBuffer, unsigned int nRequestSize, bool bUDP, std::uint64_t ulTimeout)
{
    Opened_Device *const connection = find_connection(ip);
    if (connection == nullptr) {
        VK_LOG_ERR("read: Device not found or cancel!\n");
        return -1;
    }
    const int sd = connection->socket_descriptor.get();
    unsigned int nTotalSize = 0;
    int nReadSize = 0;
    std::uint64_t ulStart = now_ms();
    // After a receive that gave nothing (the scanner closed its side, or an
    // error) the connection stays readable; the next receive waits for the
    // rest of that 2 s slice instead of spinning, and a cancel is looked at
    // when that wait ends.
    bool paced = false;
    std::uint64_t pace_until = 0;

    while (nTotalSize < nRequestSize) {
        if (now_ms() - ulStart > ulTimeout) {
            VK_LOG_INFO("Get data from tcp total time timeout\n");
            return -1;
        }
        if (paced) {
            paced = false;
            const std::uint64_t time_out_at = ulTimeout >= UINT64_MAX - ulStart ? UINT64_MAX : ulStart + ulTimeout + 1;
            pause_until(pace_until < time_out_at ? pace_until : time_out_at);
            // A closed scanner is as silent as an idle one: the paced wait
            // is its idle slice for the cancel check (no status query).
            if (g_bCancel.exchange(false))
                break;
            continue;
        }
        const std::uint64_t slice_start = now_ms();
        unsigned char *const into = pBuffer + nTotalSize;
        const std::size_t wanted = nRequestSize - nTotalSize;
        bool more_queued = false;
        ssize_t got = -1;
        if (!receive_queued(*connection, into, wanted, got, more_queued)) {
            const WaitResult waited = wait_fd(sd, WaitFor::Read, kReadSliceMs);
            if (waited == WaitResult::Timeout) {
                if (g_bCancel.exchange(false))
                    break;
                if (bUDP) {
                    VK_LOG_INFO("Get data from tcp timeout =%s\n", std::strerror(errno));
                    if (!status_allows_waiting(ip, ulStart))
                        return -1;
                }
                continue;
            }
            if (waited == WaitResult::Failed) {
                VK_LOG_INFO("the error is =%s\n", std::strerror(errno));
                return -1;
            }
            if (waited != WaitResult::Ready) {
                VK_LOG_INFO("Read FD_ISSET faile\n");
                return -1;
            }
            got = receive(sd, into, wanted, 0, more_queued);
        }
        connection->more_queued = more_queued;
        nReadSize = static_cast<int>(got);
        if (nReadSize <= 0) {
            const int err = errno;
            VK_LOG_INFO("recv return %d\n", nReadSize);
            VK_LOG_INFO("the error is =%s\n", std::strerror(err));
            paced = true;
            pace_until = slice_start + kReadSliceMs;
            continue;
        }
        nTotalSize += static_cast<unsigned int>(nReadSize);
        ulStart = now_ms();
        if (g_bCancel.exchange(false))
            break;
    }
    return nTotalSize != 0 ? static_cast<int>(nTotalSize) : nReadSize;
}

int write(unsigned int ip, const unsigned char *pBuffer, unsigned int nSize)
{
    const int sd = get_sd_by_ip(ip);
    if (sd == 0) {
        VK_LOG_ERR("write: Device not found\n");
        return -1;
    }
    const std::uint64_t budget_ms = g_write_timeout / 1000 * 1000;
    std::uint64_t waited_ms = 0;
    unsigned int total_len = 0;
    int write_len = 0;
    while (total_len < nSize) {
        const std::uint64_t wait_start = now_ms();
        const WaitResult waited = wait_fd(sd, WaitFor::Write, budget_ms - waited_ms);
        waited_ms += now_ms() - wait_start;
        if (waited_ms > budget_ms)
            waited_ms = budget_ms;
        if (waited != WaitResult::Ready) {
            VK_LOG_ERR("Write timeout or error happend.\n");
            return -1;
        }
        // Non-blocking: a send takes what fits now, so a scanner that stops
        // taking data is met by the next wait and its budget.
        write_len = static_cast<int>(::send(sd, pBuffer + total_len, nSize - total_len, MSG_NOSIGNAL | MSG_DONTWAIT));
        if (write_len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (write_len <= 0) {
            VK_LOG_INFO("read return %d\n", write_len);
            break;
        }
        total_len += static_cast<unsigned int>(write_len);
    }
    return total_len != 0 ? static_cast<int>(total_len) : write_len;
}

} // namespace vk::net
