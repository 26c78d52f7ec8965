#include "sim/net/rtnetlink.h"

#include <cerrno>
#include <cstring>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/net/namespaces.h"

namespace vk::netsim {
namespace {

// A netlink message under construction, with nested attributes.
struct Msg {
    alignas(NLMSG_ALIGNTO) unsigned char buf[1024];
    nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(buf); }

    Msg(std::uint16_t type, std::uint16_t flags, const void *body, std::size_t body_len)
    {
        std::memset(buf, 0, sizeof buf);
        hdr()->nlmsg_type = type;
        hdr()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        hdr()->nlmsg_len = NLMSG_LENGTH(body_len);
        std::memcpy(NLMSG_DATA(hdr()), body, body_len);
    }
    rtattr *put(std::uint16_t type, const void *data, std::size_t len)
    {
        auto *rta = reinterpret_cast<rtattr *>(buf + NLMSG_ALIGN(hdr()->nlmsg_len));
        rta->rta_type = type;
        rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        if (len)
            std::memcpy(RTA_DATA(rta), data, len);
        hdr()->nlmsg_len = NLMSG_ALIGN(hdr()->nlmsg_len) + RTA_ALIGN(rta->rta_len);
        return rta;
    }
    rtattr *put_str(std::uint16_t type, const std::string &s) { return put(type, s.c_str(), s.size() + 1); }
    rtattr *begin(std::uint16_t type) { return put(type, nullptr, 0); }
    void end(rtattr *nest)
    {
        nest->rta_len = static_cast<unsigned short>(buf + hdr()->nlmsg_len - reinterpret_cast<unsigned char *>(nest));
    }
    void put_raw(const void *data, std::size_t len)
    {
        std::memcpy(buf + hdr()->nlmsg_len, data, len);
        hdr()->nlmsg_len += static_cast<std::uint32_t>(NLMSG_ALIGN(len));
    }
};

} // namespace

Rtnl::Rtnl(int ns_fd)
{
    if (ns_fd >= 0) {
        NetnsScope scope(ns_fd);
        if (!scope.ok()) {
            error_ = "cannot enter the namespace";
            return;
        }
        fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    } else {
        fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    }
    if (!fd_)
        error_ = std::string("netlink socket: ") + std::strerror(errno);
}

Rtnl::~Rtnl() = default;

bool Rtnl::transact(void *msg, std::uint32_t len, void *reply, std::uint32_t reply_len)
{
    auto *hdr = static_cast<nlmsghdr *>(msg);
    hdr->nlmsg_seq = seq_++;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), msg, len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) != static_cast<ssize_t>(len)) {
        error_ = std::string("netlink send: ") + std::strerror(errno);
        return false;
    }
    alignas(NLMSG_ALIGNTO) unsigned char buf[8192];
    for (int round = 0; round < 16; ++round) {
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 2000) <= 0) {
            error_ = "netlink: no answer";
            return false;
        }
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n <= 0) {
            error_ = std::string("netlink recv: ") + std::strerror(errno);
            return false;
        }
        std::uint32_t left = static_cast<std::uint32_t>(n);
        for (auto *r = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(r, left); r = NLMSG_NEXT(r, left)) {
            if (r->nlmsg_seq != hdr->nlmsg_seq)
                continue;
            if (r->nlmsg_type == NLMSG_ERROR) {
                const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(r));
                if (err->error == 0)
                    return true;
                error_ = std::string("netlink: ") + std::strerror(-err->error);
                return false;
            }
            if (reply && r->nlmsg_len <= sizeof buf) {
                std::memcpy(reply, r, r->nlmsg_len < reply_len ? r->nlmsg_len : reply_len);
                reply = nullptr; // keep the first answer, wait for the ack
            }
        }
    }
    error_ = "netlink: no acknowledgement";
    return false;
}

bool Rtnl::create_veth(const std::string &name, const std::string &peer, int peer_ns_fd)
{
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    Msg m(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &ifi, sizeof ifi);
    m.put_str(IFLA_IFNAME, name);
    rtattr *info = m.begin(IFLA_LINKINFO);
    m.put_str(IFLA_INFO_KIND, "veth");
    rtattr *data = m.begin(IFLA_INFO_DATA);
    rtattr *peer_info = m.begin(VETH_INFO_PEER);
    ifinfomsg peer_ifi{};
    peer_ifi.ifi_family = AF_UNSPEC;
    m.put_raw(&peer_ifi, sizeof peer_ifi);
    m.put_str(IFLA_IFNAME, peer);
    if (peer_ns_fd >= 0) {
        const std::uint32_t fd = static_cast<std::uint32_t>(peer_ns_fd);
        m.put(IFLA_NET_NS_FD, &fd, sizeof fd);
    }
    m.end(peer_info);
    m.end(data);
    m.end(info);
    return transact(m.buf, m.hdr()->nlmsg_len);
}

int Rtnl::link_index(const std::string &name)
{
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    Msg m(RTM_GETLINK, 0, &ifi, sizeof ifi);
    m.hdr()->nlmsg_flags = NLM_F_REQUEST;
    m.put_str(IFLA_IFNAME, name);
    alignas(NLMSG_ALIGNTO) unsigned char reply[NLMSG_LENGTH(sizeof(ifinfomsg))] = {};
    m.hdr()->nlmsg_seq = seq_++;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), m.buf, m.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        return 0;
    alignas(NLMSG_ALIGNTO) unsigned char buf[8192];
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0)
        return 0;
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0)
        return 0;
    std::uint32_t left = static_cast<std::uint32_t>(n);
    for (auto *r = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(r, left); r = NLMSG_NEXT(r, left)) {
        if (r->nlmsg_type == RTM_NEWLINK) {
            std::memcpy(reply, r, sizeof reply);
            return static_cast<const ifinfomsg *>(NLMSG_DATA(reinterpret_cast<nlmsghdr *>(reply)))->ifi_index;
        }
    }
    return 0;
}

bool Rtnl::delete_link(const std::string &name)
{
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    Msg m(RTM_DELLINK, 0, &ifi, sizeof ifi);
    m.put_str(IFLA_IFNAME, name);
    return transact(m.buf, m.hdr()->nlmsg_len);
}

bool Rtnl::set_up(const std::string &name)
{
    const int index = link_index(name);
    if (index <= 0) {
        error_ = "no link " + name;
        return false;
    }
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    ifi.ifi_flags = IFF_UP;
    ifi.ifi_change = IFF_UP;
    Msg m(RTM_NEWLINK, 0, &ifi, sizeof ifi);
    return transact(m.buf, m.hdr()->nlmsg_len);
}

bool Rtnl::add_address(const std::string &name, std::uint32_t addr, int prefix)
{
    const int index = link_index(name);
    if (index <= 0) {
        error_ = "no link " + name;
        return false;
    }
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<unsigned char>(prefix);
    ifa.ifa_index = static_cast<unsigned>(index);
    Msg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof ifa);
    m.put(IFA_LOCAL, &addr, sizeof addr);
    m.put(IFA_ADDRESS, &addr, sizeof addr);
    if (prefix < 31) {
        const std::uint32_t host_bits = prefix == 0 ? 0xffffffffu : (0xffffffffu >> prefix);
        const std::uint32_t brd = addr | htonl(host_bits);
        m.put(IFA_BROADCAST, &brd, sizeof brd);
    }
    return transact(m.buf, m.hdr()->nlmsg_len);
}

} // namespace vk::netsim
