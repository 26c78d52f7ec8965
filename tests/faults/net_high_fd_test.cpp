// Every socket the library makes gets a descriptor number of 1100 or more: the
// low numbers are all taken first. Each operation must still work, so no
// wait of the library is limited by a fixed descriptor set.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/reliability/low_fd_fill.h"
#include "tests/faults/net_api.h"
#include "tests/faults/net_fault_fixture.h"

using namespace vk::netsim;
using vk::testing::faults::NetFault;

namespace {

int accepts_reply(const char *answer)
{
    return std::memcmp(answer, "NETC", 4) == 0 && static_cast<unsigned char>(answer[4]) == 0x20 ? 1 : 0;
}

// One use of a kind of socket the library makes, run against the scanner.
// Returns an empty text on success, else what went wrong.
struct SocketUse {
    const char *name;
    std::string (*run)(std::uint32_t scanner_ip, int above);
};

std::string discovery(std::uint32_t scanner_ip, int)
{
    Devices list;
    std::memset(&list, 0, sizeof list);
    if (Find_available_devices(&list) != 1 || list.arrDevice[0].dwID != scanner_ip)
        return "discovery did not find the scanner";
    return {};
}

std::string probe(std::uint32_t scanner_ip, int)
{
    return TryConnetToip(scanner_ip, accepts_reply) == 1 ? std::string() : "probe got no match";
}

std::string status(std::uint32_t scanner_ip, int)
{
    ResponseDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    if (GetStatusFromSpecialPort(scanner_ip, &info) != 0)
        return "status query got no reply";
    return info.ResponseFlag == 0x20 ? std::string() : "status record not filled";
}

// Open (connect wait), Write (writable wait), Read with an idle slice and a
// status query in it (readable wait), Close (drain).
std::string data_connection(std::uint32_t scanner_ip, int above)
{
    const std::vector<int> before = vk::testing::socket_descriptors();
    if (Open_device(scanner_ip, 0) != OPEN_SUCCESS)
        return "open failed";
    std::vector<int> after = vk::testing::socket_descriptors();
    std::vector<int> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    std::string problem;
    if (std::none_of(added.begin(), added.end(), [above](int fd) { return fd >= above; }))
        problem = "the data socket did not get a high number";
    const unsigned char command[] = "PING";
    if (problem.empty() && Write(scanner_ip, command, 4) != 4)
        problem = "write failed";
    unsigned char reply[4] = {};
    if (problem.empty() && (Read(scanner_ip, reply, 4, true, 10000) != 4 || std::memcmp(reply, "PONG", 4) != 0))
        problem = "read failed";
    if (Close_device(scanner_ip, 0) != CLOSE_SUCCESS && problem.empty())
        problem = "close failed";
    return problem;
}

const SocketUse kUses[] = {
    {"discovery", discovery},
    {"probe", probe},
    {"status", status},
    {"data_connection", data_connection},
};

void PrintTo(const SocketUse &use, std::ostream *out) { *out << use.name; }

class HighDescriptors : public NetFault, public ::testing::WithParamInterface<SocketUse> {};

// The scanner answers the command after a pause longer than one 2 s wait
// slice, so the Read also goes through an idle slice with a status query.
TcpHandler answer_late()
{
    return [](Connection &c) {
        if (!c.wait_received(4, 5000))
            return;
        c.pause(2300);
        c.send("PONG");
        c.close_write();
        c.idle(10000);
    };
}

} // namespace

TEST_P(HighDescriptors, OperationWorks)
{
    SimScanner sim({.tcp_addresses = {scanner_ip},
                    .on_connection = answer_late(),
                    .udp = true,
                    .on_datagram = reply_with(status_reply(0))});
    ASSERT_TRUE(sim.ok()) << sim.error();
    vk::testing::LowFdFill fill(1100);
    ASSERT_TRUE(fill.ok()) << fill.error();
    const std::string problem = GetParam().run(scanner_ip, fill.below());
    EXPECT_TRUE(problem.empty()) << problem << "\n" << log.text();
}

INSTANTIATE_TEST_SUITE_P(Net, HighDescriptors, ::testing::ValuesIn(kUses),
                         [](const auto &info) { return std::string(info.param.name); });
