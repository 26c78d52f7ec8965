// Reachability probe: three short requests to one scanner, then one answer
// from that scanner handed to the host's callback.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "Common/internal/clock.h"
#include "Common/internal/fd_wait.h"
#include "Common/internal/scanner_wire.h"
#include "Common/internal/log.h"
#include "net/net_operations.h"
#include "net/net_socket.h"
#include "net/probe_answer.h"

namespace vk::net {

namespace {

constexpr std::uint64_t kAnswerWaitMs = 5000;
constexpr int kHandshakeSends = 3;

// The first eight bytes of the status request, without its timestamp.
constexpr unsigned char handshake_data[8] = {kNetworkId[0], kNetworkId[1], kNetworkId[2], kNetworkId[3],
                                             kRequestFlag, 0, 0, 0};

enum class Outcome { Matched, NoMatch };

// Waits until the probed address answers or 5 s have passed since the
// first wait; datagrams from other senders are dropped on the way.
Outcome await_answer(int fd, std::uint32_t ip, Match_Fun match_fun)
{
    const std::uint64_t start = now_ms();
    for (;;) {
        const std::uint64_t elapsed = now_ms() - start;
        if (elapsed >= kAnswerWaitMs)
            return Outcome::NoMatch;
        if (wait_fd(fd, WaitFor::Read, kAnswerWaitMs - elapsed) != WaitResult::Ready)
            return Outcome::NoMatch;

        char buffer[sizeof handshake_data];
        std::memset(buffer, 0, sizeof buffer);
        sockaddr_storage from;
        std::memset(&from, 0, sizeof from);
        socklen_t from_size = sizeof from;
        const ssize_t got =
            recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_size);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return Outcome::NoMatch;
        }
        switch (judge_probe_answer(got, reinterpret_cast<const sockaddr *>(&from), from_size, ip)) {
        case ProbeAnswer::Foreign:
            continue;
        case ProbeAnswer::Empty:
            return Outcome::NoMatch;
        case ProbeAnswer::ForCallback:
            return match_fun(buffer) == 1 ? Outcome::Matched : Outcome::NoMatch;
        }
    }
}

int send_and_await(int fd, unsigned int ip, Match_Fun match_fun)
{
    // Every receive follows a poll and does not block, so this time-out
    // bounds none of them (await_answer's deadline does); a socket that
    // refuses it still ends the probe, with its message, as it always has.
    timeval limit{};
    limit.tv_sec = 5;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        VK_LOG_ERR("Setsockopt(set time out) failed.\n");
        return -1;
    }
    const sockaddr_in scanner = scanner_endpoint(ip);
    for (int i = 0; i < kHandshakeSends; ++i) {
        if (sendto(fd, handshake_data, sizeof handshake_data, MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&scanner), sizeof scanner) < 1) {
            VK_LOG_ERR("Sendto fail\n");
            return -1;
        }
    }
    return await_answer(fd, ip, match_fun) == Outcome::Matched ? 1 : 0;
}

} // namespace

int probe(unsigned int ip, Match_Fun match_fun)
{
    UniqueFd fd = open_inet_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (!fd) {
        VK_LOG_ERR("Create client socket failed.\n");
        return -1;
    }
    const int result = send_and_await(fd.get(), ip, match_fun);
    if (fd.reset() != 0)
        VK_LOG_ERR("Close the socket fail\n");
    return result;
}

} // namespace vk::net
