// The UDP responder of the simulated network scanner: one wildcard socket
// on the scanner port that records every datagram with the address it was
// sent to and answers from the address the handler names.
#include "sim/net/udp_responder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "sim/net/sim_scanner.h"
#include "sim/net/scanner_thread.h"

namespace vk::netsim {
namespace {

// A datagram's header: the peer's address, one buffer and room for the
// IP_PKTINFO control message.
msghdr one_buffer_message(sockaddr_in *peer, iovec *iov, unsigned char *control, std::size_t control_size)
{
    msghdr msg{};
    msg.msg_name = peer;
    msg.msg_namelen = sizeof *peer;
    msg.msg_iov = iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = control_size;
    return msg;
}

} // namespace

bool SimScanner::open_udp_responder()
{
    udp_fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int one = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kScannerPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!udp_fd_ || ::setsockopt(udp_fd_.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        ::setsockopt(udp_fd_.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        ::bind(udp_fd_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        error_ = std::string("UDP responder: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void SimScanner::udp_loop()
{
    enter_scanner_namespace();
    while (!stopping()) {
        pollfd fds[2] = {{udp_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, kPollSliceMs) <= 0)
            continue;
        if (fds[1].revents & POLLIN)
            break;
        unsigned char buf[65536];
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
        sockaddr_in src{};
        iovec iov{buf, sizeof buf};
        msghdr msg = one_buffer_message(&src, &iov, control, sizeof control);
        const ssize_t n = ::recvmsg(udp_fd_.get(), &msg, MSG_DONTWAIT);
        if (n < 0)
            continue;
        UdpDatagram dg;
        dg.src_ip = src.sin_addr.s_addr;
        dg.src_port = ntohs(src.sin_port);
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                dg.dst_ip = info.ipi_addr.s_addr;
                dg.local_ip = info.ipi_spec_dst.s_addr;
            }
        }
        dg.bytes.assign(buf, buf + n);
        {
            std::lock_guard<std::mutex> lock(mu_);
            datagrams_.push_back(dg);
            cv_.notify_all();
        }
        if (config_.on_datagram && !answer(dg, src))
            return;
    }
}

bool SimScanner::answer(const UdpDatagram &dg, const sockaddr_in &peer)
{
    sockaddr_in to = peer;
    const bool unicast = dg.dst_ip == dg.local_ip;
    for (const UdpReply &reply : config_.on_datagram(dg)) {
        if (reply.delay_ms > 0) {
            pollfd stop{stop_fd_.get(), POLLIN, 0};
            if (::poll(&stop, 1, reply.delay_ms) > 0)
                return false;
        }
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = reply.from_ip ? reply.from_ip : (unicast ? dg.dst_ip : dg.local_ip);
        alignas(cmsghdr) unsigned char out_control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        iovec out_iov{const_cast<std::uint8_t *>(reply.bytes.data()), reply.bytes.size()};
        msghdr out = one_buffer_message(&to, &out_iov, out_control, sizeof out_control);
        cmsghdr *c = CMSG_FIRSTHDR(&out);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        ::sendmsg(udp_fd_.get(), &out, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return true;
}

} // namespace vk::netsim
