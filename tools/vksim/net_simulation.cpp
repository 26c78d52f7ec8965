#include "tools/vksim/net_simulation.h"

#include <arpa/inet.h>

#include <algorithm>

#include "sim/net/net_scan_handler.h"
#include "sim/net/namespaces.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"
#include "sim/net/chart_status_answers.h"

namespace vk::vksim {

NetSimulation::NetSimulation() = default;
NetSimulation::~NetSimulation()
{
    scanner_.reset(); // threads first, then the links they use
    topology_.reset();
}

std::string NetSimulation::host_address() const { return vk::netsim::Topology::kHostAddr; }

bool NetSimulation::start(const SimOptions &opts, std::string *error)
{
    std::string why;
    if (!vk::netsim::isolate_process(&why)) {
        *error = "cannot make private network namespaces: " + why;
        return false;
    }
    topology_ = std::make_unique<vk::netsim::Topology>();
    if (!topology_->ok() || !topology_->add_default_link()) {
        *error = "cannot make the simulated network: " + topology_->error();
        return false;
    }
    std::vector<std::uint32_t> ips;
    const std::uint32_t first = ntohl(vk::netsim::ipv4(kFirstScannerAddress));
    for (int i = 0; i < opts.scanners; ++i) {
        ips.push_back(htonl(first + static_cast<std::uint32_t>(i)));
        addresses_.push_back(vk::netsim::ipv4_text(ips.back()));
    }
    if (opts.scanners > 1 && !topology_->add_scanner_addresses(addresses_[1], opts.scanners - 1)) {
        *error = "cannot add the scanner addresses: " + topology_->error();
        return false;
    }
    vk::netsim::ScannerConfig config;
    config.tcp_addresses = ips;
    vk::netsim::ScannerStates states;
    for (std::uint32_t ip : ips)
        states[ip] = std::make_shared<vk::simscan::ScannerState>(opts.feeder);
    config.on_connection = vk::netsim::scan_handler(opts.rate, opts.vanish_after, std::move(states), traffic_, opts.image);
    config.udp = true;
    const std::vector<std::string> models =
        opts.models.empty() ? std::vector<std::string>{"QM F410TKJv"} : opts.models;
    config.on_datagram = vk::netsim::status_handler(ips, models, opts.high_error, traffic_);
    scanner_ = std::make_unique<vk::netsim::SimScanner>(std::move(config));
    if (!scanner_->ok()) {
        *error = "cannot start the simulated scanners: " + scanner_->error();
        return false;
    }
    return true;
}

} // namespace vk::vksim
