// The status query: one request datagram to the scanner's port, then
// up to 30 waits of 0.1 s for its reply.
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "Common/internal/clock.h"
#include "Common/internal/fd_wait.h"
#include "Common/internal/log.h"
#include "Common/internal/scanner_wire.h"
#include "net/net_operations.h"
#include "net/net_socket.h"
#include "net/udp_exchange.h"

namespace vk::net {

namespace {

constexpr int kStatusWaits = 30;
constexpr std::uint64_t kStatusWaitMs = 100;

// Waits for an acceptable reply from ip; 0 with *record filled, else -1.
int receive_status_reply(int fd, unsigned int ip, ResponseDeviceInfo *record)
{
    unsigned char buffer[kReplyBufferSize];
    for (int i = 0; i < kStatusWaits; ++i) {
        const WaitResult waited = wait_fd(fd, WaitFor::Read, kStatusWaitMs);
        if (waited == WaitResult::Timeout) {
            VK_LOG_INFO("GetStatusFromSpecialPort timeout!\n");
            continue;
        }
        if (waited == WaitResult::Failed) {
            VK_LOG_INFO("GetStatusFromSpecialPort UDP error!\n");
            return -1;
        }
        std::memset(buffer, 0, sizeof buffer);
        sockaddr_in sender{};
        socklen_t sender_len = sizeof sender;
        const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&sender), &sender_len);
        if (got > 0 && accept_status_reply(buffer, static_cast<std::size_t>(got), sender.sin_addr.s_addr, ip)) {
            VK_LOG_INFO("GetStatus recvfrom OK!.\n");
            *record = status_record_from(buffer, static_cast<std::size_t>(got));
            return 0;
        }
    }
    return -1;
}

// Binds the socket, sends the request and waits for the reply.
int ask(int fd, unsigned int ip, ResponseDeviceInfo *record)
{
    const sockaddr_in local = scanner_endpoint(htonl(INADDR_ANY));
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        VK_LOG_INFO("Find IPv4 bind failed,error==%s\n", std::strerror(errno));
        return -1;
    }
    // Every receive follows a poll and does not block, so this time-out
    // bounds none of them (the waits of 0.1 s do); a socket that refuses it
    // still ends the query, with its message, as it always has.
    timeval receive_timeout{0, 500000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0) {
        VK_LOG_INFO("Setsockopt(set time out) failed.\n");
        return -1;
    }
    const sockaddr_in scanner = scanner_endpoint(ip);
    const RequestDeviceInfo request = build_status_request(now_ms());
    if (::sendto(fd, &request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&scanner),
                 sizeof scanner) != static_cast<ssize_t>(sizeof request)) {
        VK_LOG_INFO("Sendto fail,error==%s\n", std::strerror(errno));
        return -1;
    }
    return receive_status_reply(fd, ip, record);
}

} // namespace

int query_status(unsigned int ip, ResponseDeviceInfo *pDeviceInfo)
{
    UniqueFd fd = open_inet_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (!fd) {
        VK_LOG_INFO("Create client socket failed.\n");
        return -1;
    }
    const int result = ask(fd.get(), ip, pDeviceInfo);
    // A failed close has released the descriptor all the same (Linux), and
    // another thread of the host may own that number by now: it is only
    // reported.
    if (fd.reset() != 0)
        VK_LOG_ERR("Close the socket fail\n");
    return result;
}

} // namespace vk::net
