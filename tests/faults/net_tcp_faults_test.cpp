// Faults on the TCP data connection: the scanner resets or closes it in the
// middle of a Read or a Write, its SYNs are dropped, or memory runs out for
// the registry node or the drain buffer. Each case checks the result and
// the message, that no byte taken in was lost or altered, and that a fresh
// connection afterwards works end to end.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Common/internal/unique_fd.h"
#include "tests/support/reliability/kernel_listener.h"
#include "tests/support/reliability/low_fd_fill.h"
#include "tests/faults/net_api.h"
#include "tests/faults/net_fault_fixture.h"
#include "net/net_state.h"
#include "tests/support/alloc_fail/alloc_fail.h"
#include "tests/support/byte_pattern.h"

using namespace vk::netsim;
using vk::testing::faults::Clock;
using vk::testing::faults::NetFault;
using vk::testing::faults::seconds_since;
using vk::testing::byte_pattern;

namespace {

// The handler of the first connection, then `later` for every further one.
TcpHandler first_then(TcpHandler first, TcpHandler later)
{
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [=](Connection &c) {
        if (seen->fetch_add(1) == 0)
            first(c);
        else
            later(c);
    };
}

// Answers "PING" with "PONG" and ends its side.
void ping_pong(Connection &c)
{
    if (!c.wait_received(4, 5000))
        return;
    c.send("PONG");
    c.close_write();
    c.idle(10000);
}

// A new connection to the scanner carries a command and its answer.
void expect_fresh_connection_works(std::uint32_t ip)
{
    ASSERT_EQ(Open_device(ip, 0), OPEN_SUCCESS);
    const unsigned char ping[] = {'P', 'I', 'N', 'G'};
    EXPECT_EQ(Write(ip, ping, 4), 4);
    unsigned char pong[4] = {};
    EXPECT_EQ(Read(ip, pong, 4, false, 5000), 4);
    EXPECT_EQ(std::memcmp(pong, "PONG", 4), 0);
    EXPECT_EQ(Close_device(ip, 0), CLOSE_SUCCESS);
}

enum class Ending { Reset, Close };

struct MidTransferCase {
    const char *name;
    Ending ending;
};

void PrintTo(const MidTransferCase &c, std::ostream *out) { *out << c.name; }

const MidTransferCase kEndings[] = {{"Reset", Ending::Reset}, {"Close", Ending::Close}};

class MidRead : public NetFault, public ::testing::WithParamInterface<MidTransferCase> {};
class MidWrite : public NetFault, public ::testing::WithParamInterface<MidTransferCase> {};

void end_connection(Connection &c, Ending ending)
{
    if (ending == Ending::Reset)
        c.reset();
    else
        c.close_write(); // the socket is closed when the handler returns
}

} // namespace

// 400 of 900 bytes arrive, then the scanner ends the connection while the
// Read waits for the rest: -1 once the time-out has passed since the last
// data, the 400 bytes intact in the buffer, and the close does not hang.
TEST_P(MidRead, KeepsTheBytesAndTimesOut)
{
    const auto sent = byte_pattern(400, 1);
    const Ending ending = GetParam().ending;
    SimScanner sim({.tcp_addresses = {scanner_ip},
                    .on_connection = first_then(
                        [&sent, ending](Connection &c) {
                            c.send(sent.data(), sent.size());
                            c.pause(300);
                            end_connection(c, ending);
                        },
                        ping_pong)});
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_EQ(Open_device(scanner_ip, 0), OPEN_SUCCESS);

    std::vector<std::uint8_t> buffer(900, 0xEE);
    const auto start = Clock::now();
    EXPECT_EQ(Read(scanner_ip, buffer.data(), 900, false, 2500), -1);
    const double took = seconds_since(start);
    EXPECT_GT(took, 2.4);
    EXPECT_LT(took, 8.0);
    EXPECT_TRUE(log.has("Get data from tcp total time timeout\n")) << log.text();
    EXPECT_TRUE(log.has(ending == Ending::Reset ? "recv return -1\n" : "recv return 0\n")) << log.text();
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
    EXPECT_TRUE(std::all_of(buffer.begin() + 400, buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));

    const auto close_start = Clock::now();
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
    EXPECT_LT(seconds_since(close_start), 1.0) << "the drain ends at the end of the stream";
    expect_fresh_connection_works(scanner_ip);
}

INSTANTIATE_TEST_SUITE_P(Scanner, MidRead, ::testing::ValuesIn(kEndings),
                         [](const auto &info) { return std::string(info.param.name); });

// The scanner takes 1 MiB of a 16 MiB Write, stops reading and ends the
// connection. The Write ends in bounded time without a signal, reports
// either the bytes it handed over or -1 with its message, and what the
// scanner received is exactly the start of the buffer.
TEST_P(MidWrite, EndsWithoutSignalAndKeepsThePrefixExact)
{
    const std::size_t total = 16u << 20;
    const auto data = byte_pattern(total, 2);
    const Ending ending = GetParam().ending;
    SimScanner sim({.tcp_addresses = {scanner_ip},
                    .on_connection = first_then(
                        [ending](Connection &c) {
                            c.wait_received(1u << 20, 5000);
                            c.set_reading(false);
                            c.pause(300);
                            end_connection(c, ending);
                        },
                        ping_pong),
                    .receive_buffer = 256 << 10});
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_EQ(Open_device(scanner_ip, 0), OPEN_SUCCESS);

    const auto start = Clock::now();
    const int result = Write(scanner_ip, data.data(), static_cast<unsigned int>(total));
    EXPECT_LT(seconds_since(start), 7.0);
    ASSERT_TRUE(sim.wait_finished(0, 5000));
    const std::vector<std::uint8_t> got = sim.connections()[0].received;
    ASSERT_GE(got.size(), 1u << 20);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "the scanner got altered bytes";
    if (result == -1) {
        EXPECT_TRUE(log.has("Write timeout or error happend.\n")) << log.text();
    } else {
        EXPECT_GE(static_cast<std::size_t>(result), got.size()) << "bytes reached the scanner uncounted";
        EXPECT_LT(static_cast<std::size_t>(result), total);
        EXPECT_TRUE(log.has("read return -1\n")) << log.text();
    }
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
    expect_fresh_connection_works(scanner_ip);
}

INSTANTIATE_TEST_SUITE_P(Scanner, MidWrite, ::testing::ValuesIn(kEndings),
                         [](const auto &info) { return std::string(info.param.name); });

// SYNs to one address are dropped: the open gives up after its 5 s wait,
// keeps nothing, and an open of a scanner that answers works right after.
TEST_F(NetFault, SynDroppedThenAnotherOpenWorks)
{
    ASSERT_TRUE(topo.add_scanner_addresses("10.77.0.4", 1));
    const std::uint32_t silent = ipv4("10.77.0.4");
    SimScanner sim({.tcp_addresses = {scanner_ip}, .drop_syn_addresses = {silent}, .on_connection = ping_pong});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const auto start = Clock::now();
    EXPECT_EQ(Open_device(silent, 0), OPEN_FAIL);
    const double took = seconds_since(start);
    EXPECT_GT(took, 4.5);
    EXPECT_LT(took, 8.0);
    EXPECT_TRUE(log.has("Error connecting to socket\n")) << log.text();
    EXPECT_EQ(Close_device(silent, 0), CLOSE_NOTOPEN);
    expect_fresh_connection_works(scanner_ip);
}

namespace {

// The scanner is a bare kernel listener, so nothing else in the process
// allocates while a failure is armed.
class AllocationFault : public NetFault {
protected:
    void SetUp() override
    {
        NetFault::SetUp();
        listener = std::make_unique<vk::testing::KernelListener>(scanner_ip);
        ASSERT_TRUE(listener->ok()) << listener->error();
    }
    void TearDown() override { vk::testing::stop_failing_allocations(); }

    // Open, accept the scanner's end, and carry one answer over it.
    void open_and_exchange(vk::UniqueFd &scanner_end)
    {
        ASSERT_EQ(Open_device(scanner_ip, 0), OPEN_SUCCESS);
        scanner_end.reset(listener->accept_one(2000));
        ASSERT_TRUE(scanner_end);
        ASSERT_EQ(::send(scanner_end.get(), "PONG", 4, MSG_NOSIGNAL), 4);
        unsigned char pong[4] = {};
        EXPECT_EQ(Read(scanner_ip, pong, 4, false, 5000), 4);
        EXPECT_EQ(std::memcmp(pong, "PONG", 4), 0);
    }

    std::unique_ptr<vk::testing::KernelListener> listener;
};

// The size of the connection registry's node.
constexpr std::size_t kRegistryNodeSize = sizeof(vk::net::Opened_Device);

} // namespace

TEST_F(AllocationFault, RegistryNodeOpenFailsClosesTheSocketAndLaterOpenWorks)
{
    const std::size_t sockets = vk::testing::socket_descriptors().size();
    vk::testing::fail_allocations_of_size(kRegistryNodeSize, 1);
    EXPECT_EQ(Open_device(scanner_ip, 0), OPEN_FAIL);
    vk::testing::stop_failing_allocations();
    EXPECT_EQ(vk::testing::failed_allocations(), 1);
    EXPECT_TRUE(log.has("Allocte memory fail in add_opened_list\n")) << log.text();
    EXPECT_EQ(vk::testing::socket_descriptors().size(), sockets) << "the connected socket was not closed";
    unsigned char byte = 0;
    EXPECT_EQ(Read(scanner_ip, &byte, 1, false, 100), -1) << "nothing may be registered";
    vk::UniqueFd abandoned(listener->accept_one(2000)); // the connection given up

    vk::UniqueFd scanner_end;
    open_and_exchange(scanner_end);
    scanner_end.reset(); // the drain ends at the end of the stream
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
}

TEST_F(AllocationFault, DrainBufferCloseStillClosesAndForgets)
{
    vk::UniqueFd scanner_end;
    open_and_exchange(scanner_end);
    const std::size_t sockets = vk::testing::socket_descriptors().size();
    vk::testing::fail_allocations_of_size(512, 1);
    const auto start = Clock::now();
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
    vk::testing::stop_failing_allocations();
    EXPECT_LT(seconds_since(start), 1.0) << "nothing is drained without a buffer";
    EXPECT_EQ(vk::testing::failed_allocations(), 1);
    EXPECT_TRUE(log.has("clear_unread_data Allocate memory fail.\n")) << log.text();
    EXPECT_EQ(vk::testing::socket_descriptors().size(), sockets - 1);
    char byte = 0;
    EXPECT_EQ(::recv(scanner_end.get(), &byte, 1, 0), 0) << "the scanner must see the connection end";
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_NOTOPEN);

    scanner_end.reset();
    open_and_exchange(scanner_end);
    scanner_end.reset();
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
}
