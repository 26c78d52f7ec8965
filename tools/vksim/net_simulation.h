// `vksim net`: N simulated network scanners in a private scanner namespace,
// joined by a veth link to a private host namespace that this process moves
// into (and that COMMAND inherits).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/net/net_scan_handler.h"
#include "tools/vksim/sim_options.h"

namespace vk::netsim {
class SimScanner;
class Topology;
}

namespace vk::vksim {

class NetSimulation {
public:
    NetSimulation();
    ~NetSimulation();
    NetSimulation(const NetSimulation &) = delete;
    NetSimulation &operator=(const NetSimulation &) = delete;

    // Must run before any thread exists. Makes the namespaces, the link and
    // the scanners; false with *error when any of it fails.
    bool start(const SimOptions &opts, std::string *error);

    // The scanners' addresses, dotted, in order.
    const std::vector<std::string> &addresses() const { return addresses_; }
    std::string host_address() const;
    const vk::netsim::Traffic &traffic() const { return *traffic_; }

private:
    std::unique_ptr<vk::netsim::Topology> topology_;
    std::unique_ptr<vk::netsim::SimScanner> scanner_;
    std::vector<std::string> addresses_;
    std::shared_ptr<vk::netsim::Traffic> traffic_ = std::make_shared<vk::netsim::Traffic>();
};

// The first scanner address and the host side's address.
inline constexpr const char *kFirstScannerAddress = "10.77.0.2";

} // namespace vk::vksim
