#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Common/fd_wait.h"
#include "Common/unique_fd.h"
#include "net/velkor_net.h"
#include "net_registry.h"
#include "net_socket.h"
#include "udp_exchange.h"

namespace {

constexpr int kConnectSeconds = 5;
constexpr std::size_t kDrainBufferSize = 512;
// Receive time-out of the drain: it ends after this much silence.
const std::uint64_t g_close_timeout = 5000;

} // namespace

int Open_device(unsigned int ip, unsigned int /*port*/)
{
    if (get_sd_by_ip(ip) != 0) {
        VK_WARN("Reopen device\n");
        return OPEN_REOPEN;
    }
    vk::UniqueFd sock(open_inet_socket(SOCK_STREAM, 0));
    if (!sock) {
        VK_ERR("Create socket failed.\n");
        return OPEN_FAIL;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kScannerPort);
    peer.sin_addr.s_addr = ip;
    if (Nonb_Connect(sock.get(), reinterpret_cast<sockaddr *>(&peer), sizeof peer, kConnectSeconds) == -1) {
        VK_ERR("Error connecting to socket\n");
        return OPEN_FAIL;
    }
    if (!add_opened_list(sock.get(), ip))
        return OPEN_FAIL;
    const int sd = sock.release();
    VK_INFO("socketfd==%d\n", sd);
    return OPEN_SUCCESS;
}

int Close_device(unsigned int ip, unsigned int /*port*/)
{
    VK_INFO("Net: Run into close_device\n");
    const int sd = get_sd_by_ip(ip);
    if (sd == 0) {
        VK_WARN("Device not open\n");
        return CLOSE_NOTOPEN;
    }
    clear_unread_data(ip);
    if (::close(sd) != 0)
        ::shutdown(sd, SHUT_RDWR);
    delete_opened_list(ip);
    VK_INFO("Close success\n");
    return CLOSE_SUCCESS;
}

void clear_unread_data(unsigned int ip)
{
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(g_close_timeout / 1000);
    timeout.tv_usec = 0;

    auto *buffer = static_cast<unsigned char *>(std::calloc(1, kDrainBufferSize));
    if (!buffer) {
        VK_ERR("clear_unread_data Allocate memory fail.\n");
        return;
    }
    const int sd = get_sd_by_ip(ip);
    if (sd == 0) {
        std::free(buffer);
        return;
    }
    if (::setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        VK_ERR("Setsockopt(set time out) failed.\n");
    VK_INFO("Begin clear data...\n");

    // Each chunk starts the silence wait anew; a signal does not shorten it.
    const std::uint64_t silence_ms = static_cast<std::uint64_t>(timeout.tv_sec) * 1000;
    unsigned int total = 0;
    std::uint64_t last = GetTickCount();
    for (;;) {
        const std::uint64_t waited = GetTickCount() - last;
        if (waited >= silence_ms)
            break;
        const vk::WaitResult ready = vk::wait_fd(sd, vk::WaitFor::Read, silence_ms - waited);
        if (ready == vk::WaitResult::Timeout || ready == vk::WaitResult::Failed)
            break;
        const ssize_t got = ::recv(sd, buffer, kDrainBufferSize, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        total += static_cast<unsigned int>(got);
        last = GetTickCount();
    }
    VK_INFO("%d bytes data unreaded\n", total);
    std::free(buffer);
}

void set_endpoint(SET_ENDPOINT_FLAG /*flg*/, int /*value*/) {}
