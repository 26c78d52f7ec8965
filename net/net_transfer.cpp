#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "Common/fd_wait.h"
#include "net/velkor_net.h"
#include "net_registry.h"

namespace {

constexpr std::uint64_t kReadSliceMs = 2000;
constexpr std::uint64_t kStatusSilenceMs = 20000;
constexpr unsigned char kScannerErrorBit = 0x04;
// Time budget of one Write, summed over its waits.
const std::uint64_t g_write_timeout = 5000;

// Sleeps until the tick `until`, keeping the deadline across signals.
void pause_until(std::uint64_t until)
{
    for (;;) {
        const std::uint64_t now = GetTickCount();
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
    if (GetStatusFromSpecialPort(ip, &info) == 0)
        return (info.HighErrorCode & kScannerErrorBit) == 0;
    return GetTickCount() - last_data_tick <= kStatusSilenceMs;
}

} // namespace

int Read(unsigned int ip, unsigned char *pBuffer, unsigned int nRequestSize, bool bUDP, unsigned long ulTimeout)
{
    const int sd = get_sd_by_ip(ip);
    if (sd == 0) {
        VK_ERR("read: Device not found or cancel!\n");
        return -1;
    }
    unsigned int nTotalSize = 0;
    int nReadSize = 0;
    std::uint64_t ulStart = GetTickCount();
    // After a receive that gave nothing (the scanner closed its side, or an
    // error) the connection stays readable; the next receive waits for the
    // rest of that 2 s slice instead of spinning.
    bool paced = false;
    std::uint64_t pace_until = 0;

    while (nTotalSize < nRequestSize) {
        if (GetTickCount() - ulStart > ulTimeout) {
            VK_INFO("Get data from tcp total time timeout\n");
            return -1;
        }
        if (paced) {
            paced = false;
            const std::uint64_t time_out_at = ulTimeout >= UINT64_MAX - ulStart ? UINT64_MAX : ulStart + ulTimeout + 1;
            pause_until(pace_until < time_out_at ? pace_until : time_out_at);
            continue;
        }
        const std::uint64_t slice_start = GetTickCount();
        const vk::WaitResult waited = vk::wait_fd(sd, vk::WaitFor::Read, kReadSliceMs);
        if (waited == vk::WaitResult::Timeout) {
            if (g_bCancel.exchange(false))
                break;
            if (bUDP) {
                VK_INFO("Get data from tcp timeout =%s\n", std::strerror(errno));
                if (!status_allows_waiting(ip, ulStart))
                    return -1;
            }
            continue;
        }
        if (waited == vk::WaitResult::Failed) {
            VK_INFO("the error is =%s\n", std::strerror(errno));
            return -1;
        }
        if (waited != vk::WaitResult::Ready) {
            VK_INFO("Read FD_ISSET faile\n");
            return -1;
        }
        nReadSize = static_cast<int>(::recv(sd, pBuffer + nTotalSize, nRequestSize - nTotalSize, 0));
        if (nReadSize <= 0) {
            const int err = errno;
            VK_INFO("recv return %d\n", nReadSize);
            VK_INFO("the error is =%s\n", std::strerror(err));
            paced = true;
            pace_until = slice_start + kReadSliceMs;
            continue;
        }
        nTotalSize += static_cast<unsigned int>(nReadSize);
        ulStart = GetTickCount();
        if (g_bCancel.exchange(false))
            break;
    }
    return nTotalSize != 0 ? static_cast<int>(nTotalSize) : nReadSize;
}

int Write(unsigned int ip, const unsigned char *pBuffer, unsigned int nSize)
{
    const int sd = get_sd_by_ip(ip);
    if (sd == 0) {
        VK_ERR("write: Device not found\n");
        return -1;
    }
    const std::uint64_t budget_ms = g_write_timeout / 1000 * 1000;
    std::uint64_t waited_ms = 0;
    unsigned int total_len = 0;
    int write_len = 0;
    while (total_len < nSize) {
        const std::uint64_t wait_start = GetTickCount();
        const vk::WaitResult waited = vk::wait_fd(sd, vk::WaitFor::Write, budget_ms - waited_ms);
        waited_ms += GetTickCount() - wait_start;
        if (waited_ms > budget_ms)
            waited_ms = budget_ms;
        if (waited != vk::WaitResult::Ready) {
            VK_ERR("Write timeout or error happend.\n");
            return -1;
        }
        // Non-blocking: a send takes what fits now, so a scanner that stops
        // taking data is met by the next wait and its budget.
        write_len = static_cast<int>(::send(sd, pBuffer + total_len, nSize - total_len, MSG_NOSIGNAL | MSG_DONTWAIT));
        if (write_len < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (write_len <= 0) {
            VK_INFO("read return %d\n", write_len);
            break;
        }
        total_len += static_cast<unsigned int>(write_len);
    }
    return total_len != 0 ? static_cast<int>(total_len) : write_len;
}
