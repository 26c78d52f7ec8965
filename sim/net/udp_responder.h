// The UDP side of the simulated network scanner: one received datagram,
// the answers to it and the handler type that makes them
// (sim_scanner.h runs the responder).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vk::netsim {

// One received UDP datagram.
struct UdpDatagram {
    std::uint32_t src_ip = 0;
    std::uint16_t src_port = 0; // host byte order
    std::uint32_t dst_ip = 0;   // as addressed (may be a broadcast address)
    std::uint32_t local_ip = 0; // the scanner-side address it arrived at
    std::vector<std::uint8_t> bytes;
};

// One answer to a datagram.
struct UdpReply {
    std::vector<std::uint8_t> bytes;
    std::uint32_t from_ip = 0; // 0: the address that was asked (or, for a
                               // broadcast, the link's address)
    int delay_ms = 0;          // wait before sending (ends early on stop)
};

using UdpHandler = std::function<std::vector<UdpReply>(const UdpDatagram &)>;

} // namespace vk::netsim
