// A small rtnetlink client: veth pairs, link state and IPv4 addresses,
// spoken directly over a NETLINK_ROUTE socket (no "ip" command).
#pragma once

#include <cstdint>
#include <string>

#include "Common/internal/unique_fd.h"

namespace vk::netsim {

class Rtnl {
public:
    // Opens the socket inside the namespace ns_fd (-1: the calling thread's).
    explicit Rtnl(int ns_fd = -1);
    ~Rtnl();
    Rtnl(const Rtnl &) = delete;
    Rtnl &operator=(const Rtnl &) = delete;

    bool ok() const { return fd_.valid(); }
    const std::string &error() const { return error_; }

    // Creates the veth pair name <-> peer; the peer is born in peer_ns_fd.
    bool create_veth(const std::string &name, const std::string &peer, int peer_ns_fd);
    bool delete_link(const std::string &name);
    bool set_up(const std::string &name);
    // Adds addr (network byte order) with the prefix length to the link; a
    // further address on the same subnet becomes a secondary address.
    bool add_address(const std::string &name, std::uint32_t addr, int prefix);
    // Interface index of the link, 0 when there is none.
    int link_index(const std::string &name);

private:
    bool transact(void *msg, std::uint32_t len, void *reply = nullptr, std::uint32_t reply_len = 0);
    UniqueFd fd_;
    std::uint32_t seq_ = 1;
    std::string error_;
};

} // namespace vk::netsim
