// UDP port 53550 taken by someone else, and floods of datagrams that are not
// the answer: the calls report the failure or ignore the noise, end in
// bounded time, and work normally afterwards.
#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <poll.h>

#include "Common/internal/unique_fd.h"
#include "tests/faults/net_api.h"
#include "tests/faults/net_fault_fixture.h"

using namespace vk::netsim;
using vk::testing::faults::Clock;
using vk::testing::faults::NetFault;
using vk::testing::faults::PortHolder;
using vk::testing::faults::seconds_since;

namespace {

// One UDP operation of the library run once against the scanner: true when
// it got the scanner's answer.
struct UdpOperation {
    const char *name;
    bool (*run)(std::uint32_t scanner_ip);
};

bool discover(std::uint32_t scanner_ip)
{
    Devices list;
    std::memset(&list, 0, sizeof list);
    const int found = Find_available_devices(&list);
    return found == 1 && list.nDeviceCount == 1 && list.arrDevice[0].dwID == scanner_ip;
}

bool query_status(std::uint32_t scanner_ip)
{
    ResponseDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    return GetStatusFromSpecialPort(scanner_ip, &info) == 0 && info.ResponseFlag == 0x20;
}

const UdpOperation kOperations[] = {
    {"discovery", discover},
    {"status", query_status},
};

void PrintTo(const UdpOperation &operation, std::ostream *out) { *out << operation.name; }

class PortHeld : public NetFault, public ::testing::WithParamInterface<UdpOperation> {};

} // namespace

// Port 53550 held on every address of the host: the bind fails with its
// message, nothing is sent, and once the port is free again the same call
// reaches the scanner.
TEST_P(PortHeld, ReportsBindFailureAndRecovers)
{
    SimScanner sim({.udp = true, .on_datagram = reply_with(status_reply(0))});
    ASSERT_TRUE(sim.ok()) << sim.error();
    PortHolder holder;
    ASSERT_TRUE(holder.bound());

    const auto start = Clock::now();
    EXPECT_FALSE(GetParam().run(scanner_ip));
    EXPECT_LT(seconds_since(start), 1.0) << "a failed bind must not wait";
    EXPECT_TRUE(log.has("Find IPv4 bind failed,error==Address already in use\n")) << log.text();
    EXPECT_TRUE(sim.datagrams().empty());

    holder.release();
    EXPECT_TRUE(GetParam().run(scanner_ip)) << log.text();
    EXPECT_EQ(sim.datagrams().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Udp, PortHeld, ::testing::ValuesIn(kOperations),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// The scanner answers each request with 10,000 bogus datagrams first and
// its real reply 300 ms after the last of them.
class Flood : public NetFault {
protected:
    void SetUp() override
    {
        NetFault::SetUp();
        ASSERT_TRUE(topo.add_scanner_addresses("10.77.0.3", 1));
        ASSERT_TRUE(topo.add_address(Side::Scanner, Topology::kScannerLink, "10.99.0.5/32"));
        ASSERT_TRUE(topo.set_sysctl(Side::Host, "net/ipv4/conf/all/rp_filter", "0"));
        ASSERT_TRUE(topo.set_sysctl(Side::Host, "net/ipv4/conf/vk0/rp_filter", "0"));
    }

};

// While *flooding is set; afterwards the scanner just answers.
UdpHandler flood_then_answer(std::shared_ptr<std::atomic<bool>> flooding)
{
    return [flooding](const UdpDatagram &request) {
        std::vector<UdpReply> replies;
        if (flooding->load())
            replies = vk::testing::faults::bogus_flood(ipv4("10.77.0.3"), ipv4("10.99.0.5"));
        if (request.bytes.size() == sizeof(RequestDeviceInfo))
            replies.push_back(UdpReply{status_reply(0), 0, 300});
        return replies;
    };
}

// Binds port 53550 in the host namespace and reads datagrams until the
// scanner's own 80-byte reply arrives; false after timeout_ms.
bool drain_until_answer(std::uint32_t scanner_ip, int timeout_ms)
{
    vk::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kScannerPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
        return false;
    const auto start = Clock::now();
    while (seconds_since(start) * 1000 < timeout_ms) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1)
            continue;
        unsigned char buffer[512];
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &from_size);
        if (n == static_cast<ssize_t>(sizeof(ResponseDeviceInfo)) && from.sin_addr.s_addr == scanner_ip &&
            buffer[4] == 0x20)
            return true;
    }
    return false;
}

} // namespace

TEST_F(Flood, DiscoveryStillFindsTheScannerInBoundedTime)
{
    auto flooding = std::make_shared<std::atomic<bool>>(true);
    SimScanner sim({.udp = true, .on_datagram = flood_then_answer(flooding)});
    ASSERT_TRUE(sim.ok()) << sim.error();
    Devices list;
    std::memset(&list, 0, sizeof list);
    const auto start = Clock::now();
    const int found = Find_available_devices(&list);
    const double took = seconds_since(start);
    ASSERT_EQ(found, 1) << log.text().substr(0, 2000);
    EXPECT_EQ(list.nDeviceCount, 1);
    EXPECT_EQ(list.arrDevice[0].dwID, scanner_ip);
    EXPECT_STREQ(list.arrDevice[0].szIPAddress, Topology::kScannerAddr);
    EXPECT_STREQ(list.arrDevice[0].szModelName, "QM F410TKJv");
    // The flood keeps the 0.9 s quiet period from running out only while it
    // lasts; the answer comes 0.3 s after it.
    EXPECT_GT(took, 1.1);
    EXPECT_LT(took, 8.0);
    flooding->store(false);
    EXPECT_TRUE(discover(scanner_ip)) << "a following discovery must work as usual";
}

// The flood ends the query early rather than late: each datagram that is
// not the answer uses up one of its 30 waits.
TEST_F(Flood, StatusQueryEndsInBoundedTimeAndTheNextQueryWorks)
{
    auto flooding = std::make_shared<std::atomic<bool>>(true);
    SimScanner sim({.udp = true, .on_datagram = flood_then_answer(flooding)});
    ASSERT_TRUE(sim.ok()) << sim.error();
    ResponseDeviceInfo info;
    std::memset(&info, 0xAB, sizeof info);
    const auto start = Clock::now();
    const int result = GetStatusFromSpecialPort(scanner_ip, &info);
    EXPECT_LT(seconds_since(start), 4.0);
    if (result != 0) {
        ResponseDeviceInfo untouched;
        std::memset(&untouched, 0xAB, sizeof untouched);
        EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0) << "a failed query wrote the record";
    } else {
        EXPECT_EQ(info.ResponseFlag, 0x20);
    }
    flooding->store(false);
    // The rest of the flood and the late answer are still on their way to
    // port 53550: take them in until the answer, which comes last.
    ASSERT_TRUE(drain_until_answer(scanner_ip, 10000));
    EXPECT_TRUE(query_status(scanner_ip)) << log.text().substr(0, 2000);
}
