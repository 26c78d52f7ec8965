// CancelDevice called without pause from another thread while Reads run:
// every Read ends with what it has (never -1 while data flows), no byte is
// lost or doubled across the cut-short Reads, an idle Read ends within one
// wait slice, and the connection works normally once the calls stop.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/reliability/cancel_hammer.h"
#include "tests/faults/net_api.h"
#include "tests/faults/net_fault_fixture.h"
#include "tests/support/byte_pattern.h"

using namespace vk::netsim;
using vk::testing::faults::Clock;
using vk::testing::faults::NetFault;
using vk::testing::faults::seconds_since;

namespace {

using vk::testing::CancelHammer;

std::vector<std::string> chunks_of(const std::string &image, std::size_t size)
{
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < image.size(); at += size)
        chunks.push_back(image.substr(at, size));
    return chunks;
}

} // namespace

TEST_F(NetFault, CancelHammeredDuringStreamingReadsLosesNoByte)
{
    const std::string image = vk::testing::text_pattern(256u << 14, 12345);
    const auto chunks = chunks_of(image, 16 << 10);
    // The scanner sends the first chunk and holds the rest back until the
    // first Read is over. That Read starts with the flag already set (see
    // CancelHammer), so it is cut short after what it first receives rather
    // than finding the whole image waiting in the receive buffer.
    std::atomic<bool> first_read_over{false};
    const std::vector<std::string> rest(chunks.begin() + 1, chunks.end());
    SimScanner sim({.tcp_addresses = {scanner_ip},
                    .on_connection = [&](Connection &c) {
                        if (!c.send(chunks.front()))
                            return;
                        for (int i = 0; i < 20000 && !first_read_over.load() && !c.stopping(); ++i)
                            c.pause(1);
                        send_chunks(rest, 1, Then::CloseWrite)(c);
                    }});
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_EQ(Open_device(scanner_ip, 0), OPEN_SUCCESS);

    vk::testing::expect_hammered_reads_lose_no_byte(Read, CancelDevice, scanner_ip,
                                                    std::vector<std::uint8_t>(image.begin(), image.end()), 200000,
                                                    [&first_read_over] { first_read_over = true; });
    g_bCancel = false;
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
}

TEST_F(NetFault, CancelHammeredDuringAnIdleReadEndsItWithinOneSlice)
{
    SimScanner sim({.tcp_addresses = {scanner_ip},
                    .on_connection = [](Connection &c) {
                        // Silent until the host has sent its command, then
                        // answers it and ends its side.
                        if (!c.wait_received(4, 20000))
                            return;
                        c.send("PONG");
                        c.close_write();
                        c.idle(10000);
                    }});
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_EQ(Open_device(scanner_ip, 0), OPEN_SUCCESS);
    unsigned char buffer[100] = {};
    {
        CancelHammer hammer(CancelDevice);
        const auto start = Clock::now();
        EXPECT_EQ(Read(scanner_ip, buffer, sizeof buffer, true, 60000), 0);
        const double took = seconds_since(start);
        EXPECT_GT(took, 1.5);
        EXPECT_LT(took, 4.5);
    }
    g_bCancel = false;
    const unsigned char ping[] = {'P', 'I', 'N', 'G'};
    EXPECT_EQ(Write(scanner_ip, ping, 4), 4);
    EXPECT_EQ(Read(scanner_ip, buffer, 4, false, 5000), 4);
    EXPECT_EQ(std::memcmp(buffer, "PONG", 4), 0);
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
}
