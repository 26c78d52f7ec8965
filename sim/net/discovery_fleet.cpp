#include "sim/net/discovery_fleet.h"

#include <arpa/inet.h>

namespace vk::netsim {

UdpHandler answer_requests(std::vector<FleetScanner> fleet)
{
    return [fleet = std::move(fleet)](const UdpDatagram &datagram) {
        std::vector<UdpReply> replies;
        if (datagram.bytes.size() != kRequestSize || datagram.bytes[kFlagOffset] != kRequestFlag)
            return replies;
        replies.reserve(fleet.size());
        for (const FleetScanner &member : fleet)
            replies.push_back({status_reply(0, member.flag, member.model.c_str()), member.address, member.delay_ms});
        return replies;
    };
}

std::vector<std::uint32_t> consecutive_addresses(const std::string &first, int count)
{
    std::vector<std::uint32_t> out;
    const std::uint32_t base = ntohl(ipv4(first.c_str()));
    for (int i = 0; i < count; ++i)
        out.push_back(htonl(base + static_cast<std::uint32_t>(i)));
    return out;
}

bool add_addresses(Topology &topology, Side side, const std::string &link,
                   const std::vector<std::uint32_t> &addresses, int prefix)
{
    for (const std::uint32_t address : addresses)
        if (!topology.add_address(side, link, ipv4_text(address) + "/" + std::to_string(prefix)))
            return false;
    return true;
}

} // namespace vk::netsim
