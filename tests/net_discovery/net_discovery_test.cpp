// Discovery against simulated scanners in the harness's private namespaces:
// the request on the wire, which replies become entries, and how long an
// interface is served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "Common/macro.h"
#include "Common/structure.h"
#include "tests/net_discovery/discovery_fixture.h"
#include "net/velkor_net.h"
#include "sim/net/discovery_fleet.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"

namespace {

using vk::netsim::FleetScanner;
using vk::netsim::ipv4;
using vk::netsim::Side;
using vk::netsim::Topology;

constexpr const char *kHost = Topology::kHostAddr;       // 10.77.0.1/24 on vk0
constexpr const char *kScanner = Topology::kScannerAddr; // 10.77.0.2/24 on vk0p

// The host's list with a guard region right behind it: nothing may be
// written past the 256th entry.
struct GuardedList {
    Devices list;
    unsigned char guard[4096];
};

std::unique_ptr<GuardedList> fresh_list()
{
    auto g = std::make_unique<GuardedList>();
    std::memset(&g->list, 0, sizeof g->list);
    std::memset(g->guard, 0x5A, sizeof g->guard);
    return g;
}

bool guard_intact(const GuardedList &g)
{
    for (unsigned char b : g.guard)
        if (b != 0x5A)
            return false;
    return true;
}

// The entry discovery should write for a scanner, on a zeroed list.
DeviceDesc expected_entry(const char *address, const char *model, const char *device_name)
{
    DeviceDesc e;
    std::memset(&e, 0, sizeof e);
    e.nDeviceType = IPV4;
    std::strcpy(e.szDeviceName, device_name);
    std::strcpy(e.szModelName, model);
    std::strcpy(e.szIPAddress, address);
    e.dwID = ipv4(address);
    return e;
}

void expect_entry(const DeviceDesc &got, const DeviceDesc &want)
{
    EXPECT_EQ(got.nDeviceType, want.nDeviceType);
    EXPECT_STREQ(got.szDeviceName, want.szDeviceName);
    EXPECT_STREQ(got.szModelName, want.szModelName);
    EXPECT_STREQ(got.szIPAddress, want.szIPAddress);
    EXPECT_EQ(got.dwID, want.dwID);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "bytes after the texts differ";
}

class Discovery : public testing::Test {
protected:
    // The default link with a UDP responder answering for the fleet.
    void start(std::vector<FleetScanner> fleet, bool default_link = true)
    {
        ASSERT_TRUE(topology_.ok()) << topology_.error();
        if (default_link) {
            ASSERT_TRUE(topology_.add_default_link()) << topology_.error();
        }
        vk::netsim::ScannerConfig config;
        config.udp = true;
        config.on_datagram = vk::netsim::answer_requests(std::move(fleet));
        scanner_ = std::make_unique<vk::netsim::SimScanner>(std::move(config));
        ASSERT_TRUE(scanner_->ok()) << scanner_->error();
    }

    int discover(Devices &list)
    {
        vk::testing::discovery::expect_private_network();
        if (testing::Test::HasFatalFailure())
            return -1;
        const unsigned long start = GetTickCount();
        const int found = Find_available_devices(&list);
        took_ms_ = vk::testing::discovery::elapsed_ms(start);
        return found;
    }

    // Turns reverse-path filtering off on the host side, so that replies
    // arriving on another link than their route, or from another subnet,
    // reach the library.
    void loose_host_routing()
    {
        for (const char *c : {"all", "default", "vk0"})
            ASSERT_TRUE(topology_.set_sysctl(Side::Host, std::string("net/ipv4/conf/") + c + "/rp_filter", "0"))
                << topology_.error();
    }

    vk::testing::LogCapture log_;
    Topology topology_;
    std::unique_ptr<vk::netsim::SimScanner> scanner_;
    unsigned long took_ms_ = 0;
};

// The namespace's count of UDP datagrams sent (OutDatagrams), -1 when
// unreadable.
long udp_datagrams_sent()
{
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Udp: ", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "OutDatagrams")
                return std::stol(value);
    }
    return -1;
}

TEST(DiscoveryLoopbackOnly, NoInterfaceButLoOpensNothing)
{
    vk::testing::LogCapture log;
    vk::testing::discovery::expect_private_network();
    auto g = fresh_list();
    const long sent_before = udp_datagrams_sent();
    ASSERT_GE(sent_before, 0);
    const unsigned long start = GetTickCount();
    EXPECT_EQ(Find_available_devices(&g->list), 0);
    // A socket on any interface would have been served for 0.9 s.
    EXPECT_LT(vk::testing::discovery::elapsed_ms(start), 800u);
    EXPECT_EQ(udp_datagrams_sent(), sent_before);
    EXPECT_EQ(g->list.nDeviceCount, 0);
    EXPECT_EQ(log.occurrences("Call SearchIPv4Address() funtion\n"), 1);
    EXPECT_EQ(log.occurrences("INFO: "), 1) << log.text();

    EXPECT_EQ(SearchIPv4Address(nullptr), 0);
    EXPECT_EQ(log.occurrences("INFO: "), 2);
}

TEST_F(Discovery, RequestIsTwelveBytesBroadcastFromTheInterfaceAddress)
{
    start({});
    auto g = fresh_list();
    const std::uint32_t before = static_cast<std::uint32_t>(GetTickCount());
    EXPECT_EQ(discover(g->list), 0);
    const std::uint32_t after = static_cast<std::uint32_t>(GetTickCount());

    const auto seen = scanner_->datagrams();
    ASSERT_EQ(seen.size(), 1u);
    const auto &request = seen[0];
    ASSERT_EQ(request.bytes.size(), 12u);
    const std::uint8_t head[8] = {0x4E, 0x45, 0x54, 0x43, 0x10, 0, 0, 0};
    EXPECT_EQ(std::memcmp(request.bytes.data(), head, 8), 0);
    std::uint32_t stamp = 0;
    std::memcpy(&stamp, request.bytes.data() + 8, 4);
    EXPECT_LE(stamp - before, after - before) << "timestamp not read during the call";
    EXPECT_EQ(request.src_ip, ipv4(kHost));
    EXPECT_EQ(request.src_port, 53550);
    EXPECT_EQ(request.dst_ip, htonl(INADDR_BROADCAST));
    EXPECT_EQ(request.local_ip, ipv4(kScanner));
    EXPECT_EQ(log_.occurrences("Find Network scanner timeout!\n"), 1);
}

TEST_F(Discovery, TwoScannersOnOneSubnetInReplyOrder)
{
    ASSERT_TRUE(topology_.ok()) << topology_.error();
    ASSERT_TRUE(topology_.add_default_link()) << topology_.error();
    ASSERT_TRUE(topology_.add_scanner_addresses("10.77.0.10", 2)) << topology_.error();
    start({{ipv4("10.77.0.11"), "QM F412TKJv"}, {ipv4("10.77.0.10"), "QM F410TKB", 20}}, false);
    auto g = fresh_list();
    EXPECT_EQ(discover(g->list), 2);
    ASSERT_EQ(g->list.nDeviceCount, 2);
    expect_entry(g->list.arrDevice[0], expected_entry("10.77.0.11", "QM F412TKJv", "QM_F412TKJv-IP-10.77.0.11"));
    expect_entry(g->list.arrDevice[1], expected_entry("10.77.0.10", "QM F410TKB", "QM_F410TKB-IP-10.77.0.10"));
    const unsigned char id[4] = {10, 77, 0, 11};
    EXPECT_EQ(std::memcmp(&g->list.arrDevice[0].dwID, id, 4), 0) << "dwID is not in network byte order";
    EXPECT_EQ(log_.occurrences("Model nameQM F412TKJv, IP address=10.77.0.11"), 1);
}

TEST_F(Discovery, OneEntryForAScannerAnsweringTwiceOnTwoLinks)
{
    ASSERT_TRUE(topology_.ok()) << topology_.error();
    ASSERT_TRUE(topology_.add_default_link()) << topology_.error();
    ASSERT_TRUE(topology_.add_link("vk1", "vk1p", "10.77.0.3/24", "10.77.0.4/24")) << topology_.error();
    loose_host_routing();
    ASSERT_TRUE(topology_.set_sysctl(Side::Host, "net/ipv4/conf/vk1/rp_filter", "0"));
    // Whichever link the broadcast came in on, the scanner answers twice
    // from the same address.
    start({{ipv4(kScanner), "QM F410TKJv"}, {ipv4(kScanner), "QM F410TKJv", 10}}, false);
    auto g = fresh_list();
    EXPECT_EQ(discover(g->list), 1);
    EXPECT_EQ(g->list.nDeviceCount, 1);
    EXPECT_STREQ(g->list.arrDevice[0].szIPAddress, kScanner);

    // Both interfaces were served, one after the other.
    std::set<std::uint32_t> senders;
    for (const auto &d : scanner_->datagrams())
        senders.insert(d.src_ip);
    EXPECT_EQ(senders, (std::set<std::uint32_t>{ipv4("10.77.0.1"), ipv4("10.77.0.3")}));
    EXPECT_GE(took_ms_, 1700u);
}

struct ListedCase {
    const char *name;
    int type;   // the entry the host passed in, with the scanner's address text
    int found;  // result
};

void PrintTo(const ListedCase &c, std::ostream *os) { *os << c.name; }

class DiscoveryListed : public Discovery, public testing::WithParamInterface<ListedCase> {};

TEST_P(DiscoveryListed, KnownAddressesAreOnlyThoseOfIpv4Entries)
{
    const ListedCase &c = GetParam();
    start({{ipv4(kScanner), "QM F410TKJv"}});
    auto g = fresh_list();
    g->list.arrDevice[0].nDeviceType = c.type;
    std::strcpy(g->list.arrDevice[0].szIPAddress, kScanner);
    std::strcpy(g->list.arrDevice[0].szModelName, "kept");
    g->list.nDeviceCount = 1;
    EXPECT_EQ(discover(g->list), c.found);
    EXPECT_EQ(g->list.nDeviceCount, 1 + c.found);
    EXPECT_EQ(g->list.arrDevice[0].nDeviceType, c.type);
    EXPECT_STREQ(g->list.arrDevice[0].szModelName, "kept");
    if (c.found == 1)
        expect_entry(g->list.arrDevice[1], expected_entry(kScanner, "QM F410TKJv", "QM_F410TKJv-IP-10.77.0.2"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryListed,
                         testing::Values(ListedCase{"Ipv4EntryBlocks", IPV4, 0},
                                         ListedCase{"UsbEntryDoesNotBlock", USB, 1}),
                         [](const testing::TestParamInfo<ListedCase> &info) { return std::string(info.param.name); });

TEST_F(Discovery, AppendsAfterTheEntriesAlreadyThere)
{
    start({{ipv4(kScanner), "QM F411TK"}});
    auto g = fresh_list();
    for (int i = 0; i < 3; ++i)
        std::memset(&g->list.arrDevice[i], 0x30 + i, sizeof(DeviceDesc));
    g->list.nDeviceCount = 3;
    const auto before = std::make_unique<Devices>(g->list);
    EXPECT_EQ(discover(g->list), 1);
    EXPECT_EQ(g->list.nDeviceCount, 4);
    EXPECT_EQ(std::memcmp(g->list.arrDevice, before->arrDevice, 3 * sizeof(DeviceDesc)), 0);
    expect_entry(g->list.arrDevice[3], expected_entry(kScanner, "QM F411TK", "QM_F411TK-IP-10.77.0.2"));
}

struct ModelCase {
    const char *name;
    const char *text;  // the model text of the reply
    const char *model; // the entry's model, nullptr: no entry
};

void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

class DiscoveryModel : public Discovery, public testing::WithParamInterface<ModelCase> {};

TEST_P(DiscoveryModel, ListsOnlySupportedModelsUnderTheTableName)
{
    const ModelCase &c = GetParam();
    start({{ipv4(kScanner), c.text}});
    auto g = fresh_list();
    EXPECT_EQ(discover(g->list), c.model ? 1 : 0);
    EXPECT_EQ(log_.occurrences(std::string("Model name") + c.text + ", IP address=10.77.0.2"), 1) << log_.text();
    if (c.model) {
        ASSERT_EQ(g->list.nDeviceCount, 1);
        EXPECT_STREQ(g->list.arrDevice[0].szModelName, c.model);
        std::string shown = c.model;
        for (char &ch : shown)
            if (ch == ' ')
                ch = '_';
        EXPECT_EQ(std::string(g->list.arrDevice[0].szDeviceName), shown + "-IP-10.77.0.2");
    } else {
        EXPECT_EQ(g->list.nDeviceCount, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryModel,
    testing::Values(ModelCase{"Unsupported", "QM F999TK", nullptr},
                    ModelCase{"SupportedInsideLongerText", "Velkor QM F410TKJv-2 (rev B)", "QM F410TKJv"},
                    ModelCase{"Exact", "QM F410TKB", "QM F410TKB"}),
    [](const testing::TestParamInfo<ModelCase> &info) { return std::string(info.param.name); });

TEST_F(Discovery, DropsRepliesFromAnotherSubnet)
{
    ASSERT_TRUE(topology_.ok()) << topology_.error();
    ASSERT_TRUE(topology_.add_default_link()) << topology_.error();
    ASSERT_TRUE(topology_.add_address(Side::Scanner, Topology::kScannerLink, "10.99.0.5/24")) << topology_.error();
    loose_host_routing();
    start({{ipv4("10.99.0.5"), "QM F410TKJv"}, {ipv4(kScanner), "QM F411TK", 10}}, false);

    // The off-subnet reply does reach the host: ask from a plain socket first.
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = ipv4(kHost);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53550);
        to.sin_addr.s_addr = ipv4(kScanner);
        const unsigned char request[12] = {'N', 'E', 'T', 'C', 0x10};
        ASSERT_EQ(::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 12);
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        unsigned char buf[128];
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        ASSERT_GT(::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_size), 0);
        EXPECT_EQ(from.sin_addr.s_addr, ipv4("10.99.0.5"));
        ::close(fd);
    }

    auto g = fresh_list();
    EXPECT_EQ(discover(g->list), 1);
    ASSERT_EQ(g->list.nDeviceCount, 1);
    EXPECT_STREQ(g->list.arrDevice[0].szIPAddress, kScanner);
    EXPECT_EQ(log_.occurrences("10.99.0.5"), 0) << "an off-subnet reply got as far as the model check";
}

TEST_F(Discovery, ServesTheInterfaceUntilRepliesStopFor900ms)
{
    ASSERT_TRUE(topology_.ok()) << topology_.error();
    ASSERT_TRUE(topology_.add_default_link()) << topology_.error();
    ASSERT_TRUE(topology_.add_scanner_addresses("10.77.0.10", 4)) << topology_.error();
    std::vector<FleetScanner> fleet;
    for (int i = 0; i < 4; ++i)
        fleet.push_back({ipv4(("10.77.0.1" + std::to_string(i)).c_str()), "QM F410TKJv", i == 0 ? 0 : 500});
    start(fleet, false);
    auto g = fresh_list();
    EXPECT_EQ(discover(g->list), 4);
    // Last reply after 1.5 s, then 0.9 s of quiet.
    EXPECT_GE(took_ms_, 2300u);
    EXPECT_LE(took_ms_, 4500u);
    EXPECT_EQ(log_.occurrences("Find Network scanner timeout!\n"), 1);
}

TEST_F(Discovery, NeverWritesPastThe256thEntry)
{
    ASSERT_TRUE(topology_.ok()) << topology_.error();
    ASSERT_TRUE(topology_.add_link("vk1", "vk1p", "10.78.0.1/16", "10.78.0.2/16")) << topology_.error();
    const auto addresses = vk::netsim::consecutive_addresses("10.78.1.1", 300);
    ASSERT_TRUE(vk::netsim::add_addresses(topology_, Side::Scanner, "vk1p", addresses, 16)) << topology_.error();
    std::vector<FleetScanner> fleet;
    for (std::size_t i = 0; i < addresses.size(); ++i)
        // One reply a millisecond: the library's receive queue (a couple of
        // hundred datagrams) would only overflow if it stalled for longer
        // than that many milliseconds.
        fleet.push_back({addresses[i], "QM F412TKJv", 1});
    start(fleet, false);

    auto g = fresh_list();
    EXPECT_EQ(discover(g->list), 256);
    EXPECT_EQ(g->list.nDeviceCount, 256);
    EXPECT_TRUE(guard_intact(*g)) << "bytes written past the list";
    std::set<std::uint32_t> fleet_set(addresses.begin(), addresses.end());
    std::set<std::uint32_t> listed;
    for (const DeviceDesc &e : g->list.arrDevice) {
        EXPECT_EQ(fleet_set.count(e.dwID), 1u);
        listed.insert(e.dwID);
    }
    EXPECT_EQ(listed.size(), 256u);
    EXPECT_EQ(log_.occurrences("Device list full, further scanners dropped.\n"), 1);
}

TEST_F(Discovery, PortHeldOnOneInterfaceSkipsOnlyThatOne)
{
    ASSERT_TRUE(topology_.ok()) << topology_.error();
    ASSERT_TRUE(topology_.add_default_link()) << topology_.error();
    ASSERT_TRUE(topology_.add_link("vk1", "vk1p", "10.79.0.1/24", "10.79.0.2/24")) << topology_.error();
    // Address 0: each link's scanner answers from its own address.
    start({{0, "QM F410TKJv"}}, false);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53550);
    local.sin_addr.s_addr = ipv4(kHost);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    auto g = fresh_list();
    EXPECT_EQ(discover(g->list), 1);
    ::close(fd);
    EXPECT_EQ(log_.occurrences("Find IPv4 bind failed,error==Address already in use\n"), 1) << log_.text();
    ASSERT_EQ(g->list.nDeviceCount, 1);
    EXPECT_STREQ(g->list.arrDevice[0].szIPAddress, "10.79.0.2");
    const auto seen = scanner_->datagrams();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].src_ip, ipv4("10.79.0.1"));
}

} // namespace
