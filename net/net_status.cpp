#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Common/fd_wait.h"
#include "net/velkor_net.h"
#include "net_socket.h"
#include "udp_exchange.h"

namespace {

constexpr int kStatusWaits = 30;
constexpr std::uint64_t kStatusWaitMs = 100;

void close_status_socket(int fd)
{
    if (::close(fd) != 0) {
        ::shutdown(fd, SHUT_RDWR);
        VK_ERR("Close the socket fail\n");
    }
}

// Waits for an acceptable reply from ip; 0 with *record filled, else -1.
int receive_status_reply(int fd, unsigned int ip, ResponseDeviceInfo *record)
{
    unsigned char buffer[kReplyBufferSize];
    for (int i = 0; i < kStatusWaits; ++i) {
        const vk::WaitResult waited = vk::wait_fd(fd, vk::WaitFor::Read, kStatusWaitMs);
        if (waited == vk::WaitResult::Timeout) {
            VK_INFO("GetStatusFromSpecialPort timeout!\n");
            continue;
        }
        if (waited == vk::WaitResult::Failed) {
            VK_INFO("GetStatusFromSpecialPort UDP error!\n");
            return -1;
        }
        std::memset(buffer, 0, sizeof buffer);
        sockaddr_in sender{};
        socklen_t sender_len = sizeof sender;
        const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&sender), &sender_len);
        if (got > 0 && accept_status_reply(buffer, static_cast<std::size_t>(got), sender.sin_addr.s_addr, ip)) {
            VK_INFO("GetStatus recvfrom OK!.\n");
            *record = status_record_from(buffer, static_cast<std::size_t>(got));
            return 0;
        }
    }
    return -1;
}

} // namespace

int GetStatusFromSpecialPort(unsigned int ip, ResponseDeviceInfo *pDeviceInfo)
{
    sockaddr_in scanner{};
    scanner.sin_family = AF_INET;
    scanner.sin_port = htons(kScannerPort);
    scanner.sin_addr.s_addr = ip;

    const int fd = open_inet_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        VK_INFO("Create client socket failed.\n");
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kScannerPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        VK_INFO("Find IPv4 bind failed,error==%s\n", std::strerror(errno));
        close_status_socket(fd);
        return -1;
    }
    timeval receive_timeout{0, 500000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout) != 0) {
        VK_INFO("Setsockopt(set time out) failed.\n");
        close_status_socket(fd);
        return -1;
    }
    const RequestDeviceInfo request = build_status_request(GetTickCount());
    if (::sendto(fd, &request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&scanner), sizeof scanner) !=
        static_cast<ssize_t>(sizeof request)) {
        VK_INFO("Sendto fail,error==%s\n", std::strerror(errno));
        close_status_socket(fd);
        return -1;
    }
    const int result = receive_status_reply(fd, ip, pDeviceInfo);
    close_status_socket(fd);
    return result;
}
