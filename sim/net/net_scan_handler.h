// The simulated network scanner's TCP side: each connection runs the
// simulator's command set (scan_session.h): one exchange (SCAN, SCNX or
// INFO and its answer, or a job cut short by STOP), then the scanner ends
// its sending side, so that the host's drain ends at once.
// A scanner set to vanish resets the connection at that point.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "sim/net/sim_scanner.h"
#include "sim/scan/scan_session.h"
#include "sim/scan/scanner_state.h"

namespace vk::netsim {

// What the simulated scanners took in and gave out, for `--traffic`.
struct Traffic {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> received{0}; // bytes over TCP
    std::atomic<std::uint64_t> sent{0};     // bytes over TCP
    std::atomic<std::uint64_t> datagrams{0}; // UDP datagrams received
};

// Each scanner's shared state, by its address (network byte order).
using ScannerStates = std::map<std::uint32_t, std::shared_ptr<vk::simscan::ScannerState>>;

// A handler streaming at default_rate bytes per second (0: no limit) when
// the command asks for no rate of its own, vanishing after vanish_after
// image bytes of a job (vk::simscan::kNeverVanish: never); counts into *traffic.
TcpHandler scan_handler(std::uint32_t default_rate, std::uint64_t vanish_after,
                                    ScannerStates scanners, std::shared_ptr<Traffic> traffic,
                                    vk::simscan::ImageSource image = {});

} // namespace vk::netsim
