// Soak of the network library: open, write a command, read the answer,
// query the status and close, over and over against the simulated scanner
// for a bounded time. Every byte is checked both ways; at the end the
// process holds no more descriptors and (in normal builds) no more heap
// than after the warm-up.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/velkor_net.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"
#include "tests/soak/soak_cycle.h"

using namespace vk::netsim;
using namespace vk::testing::soak;

namespace {

const Transport kTransport{Open_device, Write, Read, GetStatusFromSpecialPort, Close_device};

// The command: its own length and the answer's length (both 4 bytes, little
// endian), then pattern bytes. The scanner answers with the FNV-1a hash of
// the whole command it received, then answer-length pattern bytes seeded
// with that hash, and ends its side so the host's drain ends at once.
void answer_commands(Connection &c)
{
    if (!c.wait_received(8, 5000))
        return;
    std::vector<std::uint8_t> got = c.received();
    std::uint32_t command_size = 0, answer_size = 0;
    std::memcpy(&command_size, got.data(), 4);
    std::memcpy(&answer_size, got.data() + 4, 4);
    if (command_size < 8 || answer_size < 4 || !c.wait_received(command_size, 5000))
        return;
    got = c.received();
    const std::uint32_t hash = fnv1a(got.data(), command_size);
    std::vector<std::uint8_t> answer(answer_size);
    std::memcpy(answer.data(), &hash, 4);
    fill_pattern(answer.data() + 4, answer_size - 4, hash);
    c.send(answer.data(), answer.size());
    c.close_write();
    c.idle(10000);
}

// One cycle; false (with a test failure recorded) when anything is off.
bool run_cycle(std::uint32_t ip, long cycle, Totals &totals)
{
    const std::uint32_t command_size = 8 + static_cast<std::uint32_t>(cycle * 7919 % 4089);
    const std::uint32_t answer_size = 4 + static_cast<std::uint32_t>(cycle * 104729 % 65533);
    std::vector<std::uint8_t> command(command_size);
    std::memcpy(command.data(), &command_size, 4);
    std::memcpy(command.data() + 4, &answer_size, 4);
    fill_pattern(command.data() + 8, command_size - 8, static_cast<std::uint32_t>(cycle));

    return vk::testing::soak::run_cycle(kTransport, ip, command, answer_size, cycle, totals);
}

// A batch of cycles against one simulated scanner, which is gone (threads
// joined, records freed) when the batch returns.
bool run_batch(std::uint32_t ip, int cycles, Totals &totals)
{
    SimScanner sim({.tcp_addresses = {ip},
                    .on_connection = answer_commands,
                    .udp = true,
                    .on_datagram = reply_with(status_reply(0))});
    EXPECT_TRUE(sim.ok()) << sim.error();
    if (!sim.ok())
        return false;
    for (int i = 0; i < cycles; ++i)
        if (!run_cycle(ip, totals.cycles, totals))
            return false;
    return true;
}

} // namespace

TEST(NetSoak, CyclesCheckEveryByteAndLeakNothing)
{
    Topology topo;
    ASSERT_TRUE(topo.add_default_link()) << topo.error();
    const std::uint32_t ip = ipv4(Topology::kScannerAddr);
    const double seconds = soak_seconds(50.0);
    constexpr int kBatch = 200;

    Totals totals;
    // Warm-up: lazy set-up in libc (thread arenas, stdio) and the library.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(run_batch(ip, kBatch, totals));
    const Reading before{open_descriptor_count(), heap_in_use()};

    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    while (elapsed() < seconds)
        ASSERT_TRUE(run_batch(ip, kBatch, totals));

    report_and_check("net", totals, elapsed(), before, {open_descriptor_count(), heap_in_use()});
}
