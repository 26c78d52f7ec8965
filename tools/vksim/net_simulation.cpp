#include "tools/vksim/net_simulation.h"

#include <arpa/inet.h>

#include <algorithm>

#include "tools/vksim/net_scan_handler.h"
#include "sim/net/netsim/namespaces.h"
#include "sim/net/netsim/sim_scanner.h"
#include "sim/net/netsim/topology.h"
#include "tools/vksim/status_reply.h"

namespace vk::vksim {
namespace {

using vk::netsim::UdpDatagram;
using vk::netsim::UdpReply;

// Answers a status request or probe: a unicast from the address asked, a
// broadcast from every scanner.
vk::netsim::UdpHandler status_handler(std::vector<std::uint32_t> addresses,
                                      std::vector<std::string> models, std::uint8_t high_error,
                                      std::shared_ptr<Traffic> traffic)
{
    return [addresses, models, high_error, traffic](const UdpDatagram &d) {
        traffic->datagrams++;
        std::vector<UdpReply> replies;
        if (!is_status_request(d.bytes.data(), d.bytes.size()))
            return replies;
        const bool broadcast =
            std::find(addresses.begin(), addresses.end(), d.dst_ip) == addresses.end();
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (!broadcast && d.dst_ip != addresses[i])
                continue;
            UdpReply r;
            r.bytes = make_status_reply(d.bytes.data(), d.bytes.size(), high_error,
                                        models[i % models.size()]);
            r.from_ip = addresses[i];
            replies.push_back(std::move(r));
        }
        return replies;
    };
}

} // namespace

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
    ScannerStates states;
    for (std::uint32_t ip : ips)
        states[ip] = std::make_shared<vk::simscan::ScannerState>(opts.feeder);
    config.on_connection = scan_handler(opts.rate, opts.vanish_after, std::move(states), traffic_, opts.image);
    config.udp = true;
    const std::vector<std::string> models =
        opts.models.empty() ? std::vector<std::string>{"QM F410TKJv"} : opts.models;
    config.on_datagram = status_handler(ips, models, opts.high_error, traffic_);
    scanner_ = std::make_unique<vk::netsim::SimScanner>(std::move(config));
    if (!scanner_->ok()) {
        *error = "cannot start the simulated scanners: " + scanner_->error();
        return false;
    }
    return true;
}

} // namespace vk::vksim
