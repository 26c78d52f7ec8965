// Shared set-up of the network fault tests: the default link between the
// host namespace (10.77.0.1) and the scanner namespace (10.77.0.2), the
// library's log captured, and small helpers for the UDP side.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/reliability/log_capture.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"

namespace vk::testing::faults {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class NetFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(topo.add_default_link()) << topo.error();
        ASSERT_TRUE(log.ok());
    }

    const std::uint32_t scanner_ip = vk::netsim::ipv4(vk::netsim::Topology::kScannerAddr);
    const std::uint32_t host_ip = vk::netsim::ipv4(vk::netsim::Topology::kHostAddr);
    vk::netsim::Topology topo;
    vk::testing::LogCapture log;
};

// A UDP socket of the test holding port 53550 on every address of the host
// namespace, as another host process would while it queries or discovers.
class PortHolder {
public:
    PortHolder()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(vk::netsim::kScannerPort);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
    }
    ~PortHolder() { release(); }
    PortHolder(const PortHolder &) = delete;
    PortHolder &operator=(const PortHolder &) = delete;
    bool bound() const { return bound_; }
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// 10,000 datagrams a scanner's answer must survive, in four kinds of 2,500:
// a reply record with the wrong flag, short datagrams (1 to 4 bytes, never
// reaching the flag), oversized ones (4000 bytes with the reply flag and a
// model text that never ends) from `other_on_link`, and well-formed replies
// from `off_subnet`, an address outside the host's subnet.
inline std::vector<vk::netsim::UdpReply> bogus_flood(std::uint32_t other_on_link, std::uint32_t off_subnet)
{
    using vk::netsim::UdpReply;
    std::vector<UdpReply> flood;
    flood.reserve(10000);
    const std::vector<std::uint8_t> wrong_flag = vk::netsim::status_reply(0, 0x21);
    std::vector<std::uint8_t> oversized(4000, 'A');
    std::memcpy(oversized.data(), "NETC", 4);
    oversized[4] = 0x20;
    const std::vector<std::uint8_t> foreign = vk::netsim::status_reply(0);
    for (int i = 0; i < 2500; ++i) {
        flood.push_back(UdpReply{wrong_flag, 0, 0});
        flood.push_back(UdpReply{std::vector<std::uint8_t>(1 + i % 4, 0x20), 0, 0});
        flood.push_back(UdpReply{oversized, other_on_link, 0});
        flood.push_back(UdpReply{foreign, off_subnet, 0});
    }
    return flood;
}

} // namespace vk::testing::faults
