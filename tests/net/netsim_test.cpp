// The harness itself: isolation, links and the simulated scanner's basic
// behaviours, seen through plain sockets.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "sim/net/namespaces.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"

using namespace vk::netsim;

namespace {

// Tests the simulated network and scanner with plain sockets, leaving the host library out, so
// that a fault in the harness is not mistaken for one in the library. The fixture sets up the
// default link; a test then adds addresses if it needs them, starts a SimScanner, plays the host
// and compares what arrived with what the simulator recorded. Scanner threads do the recording, so
// the TCP stream test waits for it before looking. Waits on sockets go through poll with a limit,
// which keeps a broken harness from hanging the run.
sockaddr_in scanner_addr(const char *ip)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kScannerPort);
    sa.sin_addr.s_addr = ipv4(ip);
    return sa;
}

// Non-blocking connect with a bounded wait; returns the socket error (0: connected).
int connect_within(int fd, const char *ip, int timeout_ms)
{
    // A blocking connect to a silent address would last as long as the kernel repeats its SYN, far
    // beyond the wait wanted here.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in sa = scanner_addr(ip);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    pollfd p{fd, POLLOUT, 0};
    // No event within the limit means the handshake is still open; ETIMEDOUT then comes from here,
    // not from the kernel.
    if (poll(&p, 1, timeout_ms) == 0)
        return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // A socket polls as writable after a failed connect too, so only SO_ERROR tells success (0)
    // from a refusal.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return err;
}

class NetsimTest : public ::testing::Test {
protected:
    // A failed assertion in SetUp makes GoogleTest skip the test body, so no test runs without its
    // link.
    void SetUp() override { ASSERT_TRUE(topo.add_default_link()) << topo.error(); }
    Topology topo;
};

} // namespace

// Needs no link, hence a plain TEST without the fixture.
TEST(Netsim, RunsOnlyInPrivateNamespace)
{
    std::string why;
    EXPECT_TRUE(verify_host_namespace(&why)) << why;
    EXPECT_GE(scanner_netns_fd(), 0);
}

TEST_F(NetsimTest, StreamsChunksAndRecordsWhatItGets)
{
    SimScanner sim({.tcp_addresses = {ipv4(Topology::kScannerAddr)},
                    .on_connection = send_chunks({"hello ", "world"}, 20, Then::CloseWrite)});
    ASSERT_TRUE(sim.ok()) << sim.error();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect_within(fd, Topology::kScannerAddr, 2000), 0);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test program.
    ASSERT_EQ(send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    std::string got;
    char buf[64];
    // TCP keeps no chunk borders, so the text is gathered until recv returns 0 at the scanner's
    // FIN. The 100 rounds bound the loop.
    for (int i = 0; i < 100; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 2000), 0);
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "hello world");
    // send returns before the scanner has read the bytes; closing only after they are recorded
    // keeps the two events apart.
    ASSERT_TRUE(sim.wait_received(0, 4, 2000));
    close(fd);
    ASSERT_TRUE(sim.wait_finished(0, 2000));
    const auto conns = sim.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(std::string(conns[0].received.begin(), conns[0].received.end()), "ping");
    EXPECT_EQ(conns[0].peer_ip, ipv4(Topology::kHostAddr));
    EXPECT_TRUE(conns[0].peer_closed);
}

TEST_F(NetsimTest, RefusesAndDropsSynPerAddress)
{
    ASSERT_TRUE(topo.add_scanner_addresses("10.77.0.3", 2));
    // Three addresses, three behaviours: .2 listens, .4 ignores the SYN, and .3 exists without a
    // listener, so the kernel refuses the connection.
    SimScanner sim({.tcp_addresses = {ipv4("10.77.0.2")}, .drop_syn_addresses = {ipv4("10.77.0.4")}});
    ASSERT_TRUE(sim.ok()) << sim.error();
    int refused = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect_within(refused, "10.77.0.3", 2000), ECONNREFUSED);
    close(refused);
    int dropped = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect_within(dropped, "10.77.0.4", 1500), ETIMEDOUT);
    close(dropped);
    // Tried last, to show that dropping the SYN for .4 leaves .2 reachable.
    int fine = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect_within(fine, "10.77.0.2", 2000), 0);
    close(fine);
}

TEST_F(NetsimTest, UdpAnswersForSecondaryAddressesAndRecords)
{
    // 200 addresses from .3 on run up to .202 and so include the .150 used below.
    ASSERT_TRUE(topo.add_scanner_addresses("10.77.0.3", 200));
    ASSERT_TRUE(topo.add_address(Side::Scanner, Topology::kScannerLink, "10.99.0.5/32"));
    ASSERT_TRUE(topo.set_sysctl(Side::Host, "net/ipv4/conf/all/rp_filter", "0"));
    SimScanner sim({.udp = true, .on_datagram = [](const UdpDatagram &d) {
                        // The zero source address makes the echo leave from the address the host
                        // wrote to, as the first expected sender below shows.
                        std::vector<UdpReply> r{UdpReply{d.bytes, 0, 0}};
                        if (d.dst_ip == ipv4("10.77.0.150"))
                            r.push_back(UdpReply{{'x'}, ipv4("10.99.0.5"), 0});
                        return r;
                    }});
    ASSERT_TRUE(sim.ok()) << sim.error();
    // Left unconnected: a connected UDP socket would discard the reply from the second address.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = scanner_addr("10.77.0.150");
    ASSERT_EQ(sendto(fd, "abc", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 3);
    for (const char *want_from : {"10.77.0.150", "10.99.0.5"}) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 2000), 0) << want_from;
        char buf[16];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ASSERT_GT(recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 0);
        EXPECT_EQ(ipv4_text(from.sin_addr.s_addr), want_from);
    }
    close(fd);
    const auto dgs = sim.datagrams();
    ASSERT_EQ(dgs.size(), 1u);
    EXPECT_EQ(dgs[0].dst_ip, ipv4("10.77.0.150"));
    EXPECT_EQ(dgs[0].src_ip, ipv4(Topology::kHostAddr));
    EXPECT_EQ(std::string(dgs[0].bytes.begin(), dgs[0].bytes.end()), "abc");
}

TEST_F(NetsimTest, BroadcastIsAnsweredFromEveryScannerAddress)
{
    ASSERT_TRUE(topo.add_scanner_addresses("10.77.0.3", 2));
    SimScanner sim({.udp = true, .on_datagram = [](const UdpDatagram &d) {
                        std::vector<UdpReply> r;
                        for (const char *from : {"10.77.0.2", "10.77.0.3", "10.77.0.4"})
                            r.push_back(UdpReply{d.bytes, ipv4(from), 0});
                        return r;
                    }});
    ASSERT_TRUE(sim.ok()) << sim.error();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Fixes the source port, which the record is checked for at the end; an unbound socket would
    // get an arbitrary one.
    local.sin_port = htons(kScannerPort);
    local.sin_addr.s_addr = ipv4(Topology::kHostAddr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    sockaddr_in to = scanner_addr("255.255.255.255");
    ASSERT_EQ(sendto(fd, "hi", 2, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 2);
    std::vector<std::string> senders;
    for (int i = 0; i < 3; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 2000), 0);
        char buf[16];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ASSERT_EQ(recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len), 2);
        senders.push_back(ipv4_text(from.sin_addr.s_addr));
    }
    close(fd);
    // The order of the three replies is no part of the check.
    std::sort(senders.begin(), senders.end());
    EXPECT_EQ(senders, (std::vector<std::string>{"10.77.0.2", "10.77.0.3", "10.77.0.4"}));
    const auto dgs = sim.datagrams();
    ASSERT_EQ(dgs.size(), 1u);
    EXPECT_EQ(dgs[0].dst_ip, ipv4("255.255.255.255"));
    // For a broadcast the address in the packet and the receiving scanner's own address differ, so
    // both are recorded.
    EXPECT_EQ(dgs[0].local_ip, ipv4(Topology::kScannerAddr));
    EXPECT_EQ(dgs[0].src_port, kScannerPort);
}
