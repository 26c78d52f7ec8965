// Discovery time per interface: how long Find_available_devices serves one
// interface beyond the 0.9 s of quiet after the last reply, for fleets of
// simulated scanners, against a bare poll loop over the same fleet measured
// in the same run (same bind, same broadcast, same 0.9 s quiet period).
//
// Runs only inside the private namespaces it makes itself.
// Options: --runs N (default 5), --max-scanners N (default 256).
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Common/CommonFunc.h"
#include "net/velkor_net.h"
#include "sim/net/discovery_fleet.h"
#include "sim/net/namespaces.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"

namespace {

using vk::netsim::Topology;

constexpr int kQuietMs = 900;

struct Timing {
    double total_ms = 0;     // the whole call
    double last_reply_ms = 0; // arrival of the last datagram (baseline only)
};

// The baseline: broadcast once from the interface address, then read until
// 900 ms pass without a datagram. Returns the time taken and when the last
// datagram arrived.
Timing bare_loop(std::uint32_t if_address, int *count)
{
    Timing t;
    const unsigned long start = GetTickCount();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(vk::kScannerPort);
    local.sin_addr.s_addr = if_address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        std::perror("bind");
        close(fd);
        return t;
    }
    sockaddr_in all{};
    all.sin_family = AF_INET;
    all.sin_port = htons(vk::kScannerPort);
    all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const RequestDeviceInfo request = vk::build_status_request(GetTickCount());
    sendto(fd, &request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&all), sizeof all);
    unsigned long last = start;
    *count = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kQuietMs) <= 0)
            break;
        unsigned char buf[512];
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            ++*count;
            last = GetTickCount();
        }
    }
    close(fd);
    t.total_ms = static_cast<double>(GetTickCount() - start);
    t.last_reply_ms = static_cast<double>(last - start);
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 5;
    int max_scanners = 256;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--max-scanners") == 0)
            max_scanners = std::clamp(std::atoi(argv[i + 1]), 1, 256);
    }
    int status = 0;
    std::string why;
    if (!vk::netsim::isolate_process(&why) || !vk::netsim::verify_host_namespace(&why)) {
        std::fprintf(stderr, "refusing to run: %s\n", why.c_str());
        return 1;
    }
    Topology topology;
    if (!topology.ok() || !topology.add_link("vk1", "vk1p", "10.78.0.1/16", "10.78.0.2/16")) {
        std::fprintf(stderr, "topology: %s\n", topology.error().c_str());
        return 1;
    }
    const auto addresses = vk::netsim::consecutive_addresses("10.78.1.1", 256);
    if (!vk::netsim::add_addresses(topology, vk::netsim::Side::Scanner, "vk1p", addresses, 16)) {
        std::fprintf(stderr, "addresses: %s\n", topology.error().c_str());
        return 1;
    }
    const std::uint32_t host = vk::netsim::ipv4("10.78.0.1");

    std::printf("%-8s %12s %12s %14s %12s %10s\n", "scanners", "library ms", "baseline ms", "last reply ms",
                "over ms", "ratio");
    for (const int size : {1, 32, 128, 256}) {
        if (size > max_scanners)
            break;
        std::vector<vk::netsim::FleetScanner> fleet;
        for (int i = 0; i < size; ++i)
            fleet.push_back({addresses[static_cast<std::size_t>(i)], "QM F410TKJv", i % 16 == 15 ? 1 : 0});
        vk::netsim::ScannerConfig config;
        config.udp = true;
        config.on_datagram = vk::netsim::answer_requests(fleet);
        vk::netsim::SimScanner scanner(std::move(config));
        if (!scanner.ok()) {
            std::fprintf(stderr, "scanner: %s\n", scanner.error().c_str());
            return 1;
        }
        std::vector<double> library, baseline, last_reply;
        for (int run = 0; run < runs; ++run) {
            int seen = 0;
            const Timing bare = bare_loop(host, &seen);
            baseline.push_back(bare.total_ms);
            last_reply.push_back(bare.last_reply_ms);

            if (!vk::netsim::verify_host_namespace(&why)) {
                std::fprintf(stderr, "refusing to run discovery: %s\n", why.c_str());
                return 1;
            }
            auto list = std::make_unique<Devices>();
            std::memset(list.get(), 0, sizeof *list);
            const unsigned long start = GetTickCount();
            const int found = Find_available_devices(list.get());
            library.push_back(static_cast<double>(GetTickCount() - start));
            if (found != size || seen != size) {
                status = 1;
                std::fprintf(stderr, "run %d: %d scanners listed, %d replies seen by the baseline, %d sent\n", run,
                             found, seen, size);
            }
        }
        const double lib = median(library), base = median(baseline), last = median(last_reply);
        std::printf("%-8d %12.0f %12.0f %14.0f %12.0f %10.3f\n", size, lib, base, last, lib - kQuietMs - last,
                    lib / base);
    }
    std::printf("(medians of %d runs; over = library - 900 ms quiet - last reply of the baseline)\n", runs);
    return status;
}
