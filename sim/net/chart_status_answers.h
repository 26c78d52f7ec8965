// The simulated chart scanners' answers on the UDP exchange: a status
// request or probe gets the 80-byte status reply (its time stamp echoed,
// HighErrorCode and the model text), a unicast from the address asked, a
// broadcast from every scanner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/net/net_scan_handler.h"
#include "sim/net/sim_scanner.h"

namespace vk::netsim {

// The scanners at addresses (network byte order) with models (one per
// scanner, round robin) and high_error; counts the datagrams into *traffic.
UdpHandler status_handler(std::vector<std::uint32_t> addresses, std::vector<std::string> models,
                          std::uint8_t high_error, std::shared_ptr<Traffic> traffic);

} // namespace vk::netsim
