// Fleets of simulated scanners answering discovery broadcasts: many
// scanner addresses on one link and a UDP handler that answers each request
// once per member, in order, each after its own pause.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"

namespace vk::netsim {

struct FleetScanner {
    std::uint32_t address = 0;    // the scanner address the reply leaves from
    std::string model;            // the model text at byte 16 of its reply
    int delay_ms = 0;             // pause before this reply (after the previous one)
    std::uint8_t flag = kReplyFlag; // byte 4 of its reply
};

// Answers every 12-byte request (flag 0x10) with one 80-byte reply per
// member, in the fleet's order; other datagrams get no answer.
UdpHandler answer_requests(std::vector<FleetScanner> fleet);

// count consecutive addresses from first, in network byte order.
std::vector<std::uint32_t> consecutive_addresses(const std::string &first, int count);

// Puts every address on a link of one side, with the prefix length.
bool add_addresses(Topology &topology, Side side, const std::string &link,
                   const std::vector<std::uint32_t> &addresses, int prefix);

} // namespace vk::netsim
