// The simulated network scanner's TCP side: each connection runs one scan
// job of the simulator's command set (scan_session.h), then ends its
// sending side so that the host's drain ends at once.
#pragma once

#include <cstdint>

#include "netsim/sim_scanner.h"

namespace vksim {

// A handler streaming at default_rate bytes per second (0: no limit) when
// the command asks for no rate of its own.
vk::netsim::TcpHandler scan_handler(std::uint32_t default_rate);

} // namespace vksim
