// The reachability probe against a simulated scanner: the handshakes on the
// wire, what the host's callback is handed, and whose answer counts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/net_discovery/discovery_fixture.h"
#include "net/velkor_net.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"

namespace {

using vk::netsim::ipv4;
using vk::netsim::Side;
using vk::netsim::Topology;
using vk::netsim::UdpReply;

constexpr const char *kProbed = Topology::kScannerAddr; // 10.77.0.2
constexpr const char *kNeighbour = "10.77.0.10";         // another scanner address on the link

// What the callback saw; the callback is a plain function pointer.
std::vector<std::string> g_handed;
int g_verdict = 1;

int record_answer(const char *answer)
{
    g_handed.emplace_back(answer, 8);
    return g_verdict;
}

std::vector<std::uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

struct ProbeCase {
    const char *name;
    std::vector<UdpReply> replies; // sent once, after the third handshake
    int verdict;                   // the callback's answer
    int result;
    std::vector<std::string> handed; // what the callback is given
    unsigned long min_ms, max_ms;    // duration of the call
};

void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, HandsOnlyTheProbedAddressesAnswerToTheCallback)
{
    const ProbeCase &c = GetParam();
    vk::testing::LogCapture log;
    Topology topology;
    ASSERT_TRUE(topology.ok()) << topology.error();
    ASSERT_TRUE(topology.add_default_link()) << topology.error();
    ASSERT_TRUE(topology.add_scanner_addresses(kNeighbour, 1)) << topology.error();
    // The ports the system picks in the host namespace, without 53550: the
    // default range holds it, so a picked port could be 53550 by chance.
    ASSERT_TRUE(topology.set_sysctl(Side::Host, "net/ipv4/ip_local_port_range", "40000 49999")) << topology.error();

    vk::netsim::ScannerConfig config;
    config.udp = true;
    // Answers once all three handshakes are in (the pauses of the answers
    // hold up the responder's receiving).
    auto handshakes = std::make_shared<int>(0);
    config.on_datagram = [handshakes, replies = c.replies](const vk::netsim::UdpDatagram &) {
        return ++*handshakes == 3 ? replies : std::vector<UdpReply>{};
    };
    vk::netsim::SimScanner scanner(std::move(config));
    ASSERT_TRUE(scanner.ok()) << scanner.error();

    g_handed.clear();
    g_verdict = c.verdict;
    vk::testing::discovery::expect_private_network();
    const unsigned long start = GetTickCount();
    EXPECT_EQ(TryConnetToip(ipv4(kProbed), record_answer), c.result);
    const unsigned long took = vk::testing::discovery::elapsed_ms(start);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
    EXPECT_EQ(g_handed, c.handed);

    // Three 8-byte handshakes from one port the system picked.
    ASSERT_TRUE(scanner.wait_datagrams(3, 2000));
    const auto seen = scanner.datagrams();
    ASSERT_EQ(seen.size(), 3u);
    const std::vector<std::uint8_t> handshake = {0x4E, 0x45, 0x54, 0x43, 0x10, 0, 0, 0};
    for (const auto &d : seen) {
        EXPECT_EQ(d.bytes, handshake);
        EXPECT_EQ(d.dst_ip, ipv4(kProbed));
        EXPECT_EQ(d.src_ip, ipv4(Topology::kHostAddr));
        EXPECT_EQ(d.src_port, seen[0].src_port);
        EXPECT_GE(d.src_port, 40000) << "not a port the system picked";
        EXPECT_LE(d.src_port, 49999) << "not a port the system picked";
    }
    EXPECT_EQ(log.text(), "");
}

const std::string kZeros(8, '\0');

INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    testing::Values(
        ProbeCase{"Accepted", {{bytes("NETC\x20" "abc"), 0, 0}}, 1, 1, {"NETC\x20" "abc"}, 0, 2000},
        ProbeCase{"ThreeBytesThenZeros", {{bytes("xyz"), 0, 0}}, 1, 1, {std::string("xyz") + kZeros.substr(0, 5)}, 0,
                  2000},
        ProbeCase{"TwentyBytesCutToEight", {{bytes("0123456789abcdefghij"), 0, 0}}, 1, 1, {"01234567"}, 0, 2000},
        ProbeCase{"CallbackSaysTwo", {{bytes("NETC\x20" "abc"), 0, 0}}, 2, 0, {"NETC\x20" "abc"}, 0, 2000},
        ProbeCase{"EmptyAnswer", {{{}, 0, 0}}, 1, 0, {}, 0, 2000},
        ProbeCase{"NoAnswer", {}, 1, 0, {}, 4500, 8000},
        ProbeCase{"NeighbourDroppedThenProbedAnswers",
                  {{bytes("neighbr!"), ipv4(kNeighbour), 0}, {bytes("probed!!"), 0, 1500}},
                  1, 1, {"probed!!"}, 1400, 4500},
        // Foreign answers every second for eight seconds: the 5 s wait is
        // not restarted by them.
        ProbeCase{"NeighbourOnlyKeepsTheDeadline",
                  {{bytes("n1"), ipv4(kNeighbour), 1000}, {bytes("n2"), ipv4(kNeighbour), 1000},
                   {bytes("n3"), ipv4(kNeighbour), 1000}, {bytes("n4"), ipv4(kNeighbour), 1000},
                   {bytes("n5"), ipv4(kNeighbour), 1000}, {bytes("n6"), ipv4(kNeighbour), 1000},
                   {bytes("n7"), ipv4(kNeighbour), 1000}, {bytes("n8"), ipv4(kNeighbour), 1000}},
                  1, 0, {}, 4500, 7000}),
    [](const testing::TestParamInfo<ProbeCase> &info) { return std::string(info.param.name); });

} // namespace
