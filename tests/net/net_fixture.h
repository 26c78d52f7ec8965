// Shared set-up of the network library tests: the default link, a log
// capture, and small measuring helpers.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/reliability/log_capture.h"
#include "net/velkor_net.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"
#include "tests/support/byte_pattern.h"

namespace vk::testing::net {

using namespace vk::netsim;
using vk::testing::LogCapture;

class Stopwatch {
public:
    double seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    void restart() { start_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Open descriptors of this process, without those of the simulated scanner.
int open_fd_count();

using vk::testing::text_pattern;

class NetTest : public ::testing::Test {
protected:
    const std::uint32_t scanner_ip = ipv4(Topology::kScannerAddr);

    void SetUp() override;
    void TearDown() override;

    // Starts the simulated scanner (replacing an earlier one).
    void start(ScannerConfig config);
    // A scanner on the default address with this connection handler.
    void start_tcp(TcpHandler handler);
    // Stops the scanner (its side of every connection closes), then closes
    // the host's connection: the drain ends at once.
    void close_quickly(std::uint32_t ip);

    Topology topo;
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<SimScanner> sim;
};

} // namespace vk::testing::net
