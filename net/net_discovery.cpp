// Discovery: one broadcast request per IPv4 interface (all but "lo"), then
// the replies collected until 0.9 s pass without a datagram.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Common/internal/clock.h"
#include "Common/internal/fd_wait.h"
#include "Common/internal/log.h"
#include "Common/internal/scanner_wire.h"
#include "net/discovery_reply.h"
#include "net/net_operations.h"
#include "net/net_socket.h"
#include "net/udp_exchange.h"

namespace vk::net {

namespace {

constexpr std::uint64_t kQuietPeriodMs = 900;

// What one call has appended so far, and whether it has reported the list
// as full.
struct Search {
    Devices &list;
    int appended = 0;
    bool full_reported = false;
};

// Numeric IPv4 value of an interface's socket address, as its text renders
// it; false when the address is not an IPv4 one.
bool ipv4_of(const sockaddr *address, std::uint32_t &value)
{
    if (address == nullptr)
        return false;
    char text[NI_MAXHOST];
    std::memset(text, 0, sizeof text);
    if (getnameinfo(address, sizeof(sockaddr_in), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return false;
    in_addr parsed{};
    if (inet_pton(AF_INET, text, &parsed) != 1)
        return false;
    value = parsed.s_addr;
    return true;
}

void take_reply(Search &search, const unsigned char *data, std::size_t size, std::uint32_t sender,
                std::uint32_t if_address, std::uint32_t netmask)
{
    const DiscoveryReply reply =
        judge_discovery_reply(data, size, sender, if_address, netmask, search.list);
    switch (reply.verdict) {
    case ReplyVerdict::NotAReply:
    case ReplyVerdict::OffSubnet:
    case ReplyVerdict::AlreadyListed:
        return;
    case ReplyVerdict::UnsupportedModel:
    case ReplyVerdict::ListFull:
    case ReplyVerdict::Accepted:
        break;
    }
    VK_LOG_INFO("Model name%s, IP address=%s", reply.model_text, reply.address_text);
    if (reply.verdict == ReplyVerdict::UnsupportedModel)
        return;
    if (reply.verdict == ReplyVerdict::ListFull) {
        if (!search.full_reported)
            VK_LOG_INFO("Device list full, further scanners dropped.\n");
        search.full_reported = true;
        return;
    }
    DeviceDesc &entry = search.list.arrDevice[search.list.nDeviceCount];
    fill_discovery_entry(entry, sender, reply.address_text, reply.model_name);
    ++search.list.nDeviceCount;
    ++search.appended;
}

// Reads datagrams until 0.9 s pass without one or the socket fails.
void collect_replies(Search &search, int fd, std::uint32_t if_address, std::uint32_t netmask)
{
    for (;;) {
        const WaitResult waited = wait_fd(fd, WaitFor::Read, kQuietPeriodMs);
        if (waited == WaitResult::Timeout) {
            VK_LOG_INFO("Find Network scanner timeout!\n");
            return;
        }
        if (waited != WaitResult::Ready) {
            VK_LOG_INFO("Find Network scanner resend!\n");
            return;
        }
        unsigned char buffer[kReplyBufferSize];
        std::memset(buffer, 0, sizeof buffer);
        sockaddr_in from;
        std::memset(&from, 0, sizeof from);
        socklen_t from_size = sizeof from;
        const ssize_t got = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &from_size);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            VK_LOG_INFO("recv failed!!!,error==%s\n", std::strerror(errno));
            return;
        }
        take_reply(search, buffer, static_cast<std::size_t>(got), from.sin_addr.s_addr, if_address, netmask);
    }
}

// Broadcasts the request from the interface's address and collects the
// replies. Every failure ends the interface's turn.
void serve_interface(Search &search, std::uint32_t if_address, std::uint32_t netmask)
{
    UniqueFd fd = open_inet_socket(SOCK_DGRAM, 0);
    if (!fd) {
        VK_LOG_INFO("IPv4 socket create failed!\n");
        return;
    }
    const int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        VK_LOG_INFO("IPv4 setsockopt failed");
        return;
    }
    const sockaddr_in local = scanner_endpoint(if_address);
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        VK_LOG_INFO("Find IPv4 bind failed,error==%s\n", std::strerror(errno));
        return;
    }
    const sockaddr_in everyone = scanner_endpoint(htonl(INADDR_BROADCAST));
    const RequestDeviceInfo request = build_status_request(now_ms());
    if (sendto(fd.get(), &request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&everyone),
               sizeof everyone) != static_cast<ssize_t>(sizeof request)) {
        VK_LOG_INFO("IPv4 sendto failed");
        return;
    }
    collect_replies(search, fd.get(), if_address, netmask);
}

} // namespace

int search_ipv4(Devices *pDevices)
{
    VK_LOG_INFO("Call SearchIPv4Address() funtion\n");
    if (pDevices == nullptr)
        return 0;

    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        VK_LOG_INFO("getifaddrs error\n");
        interfaces = nullptr;
    }
    Search search{*pDevices};
    for (const ifaddrs *entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (std::strcmp(entry->ifa_name, "lo") == 0 || entry->ifa_addr == nullptr ||
            entry->ifa_addr->sa_family == AF_INET6)
            continue;
        std::uint32_t netmask = 0;
        std::uint32_t address = 0;
        if (!ipv4_of(entry->ifa_netmask, netmask) || !ipv4_of(entry->ifa_addr, address))
            continue;
        serve_interface(search, address, netmask);
    }
    if (interfaces != nullptr)
        freeifaddrs(interfaces);
    return search.appended;
}

} // namespace vk::net
