// The simulated network scanner's TCP side: each connection runs one scan
// job of the simulator's command set (scan_session.h), then ends its
// sending side so that the host's drain ends at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "netsim/sim_scanner.h"
#include "test_noise.h"

namespace vksim {

// What the simulated scanners took in and gave out, for `--traffic`.
struct Traffic {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> received{0}; // bytes over TCP
    std::atomic<std::uint64_t> sent{0};     // bytes over TCP
    std::atomic<std::uint64_t> datagrams{0}; // UDP datagrams received
};

// A handler streaming at default_rate bytes per second (0: no limit) when
// the command asks for no rate of its own; counts into *traffic.
vk::netsim::TcpHandler scan_handler(std::uint32_t default_rate, std::shared_ptr<Traffic> traffic,
                                    simscan::ImageSource image = {});

} // namespace vksim
