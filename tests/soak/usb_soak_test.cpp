// Soak of the USB library: open, write a command, read the answer, query
// the status and close, over and over against the simulated scanner for a
// bounded time. Every byte is checked both ways; at the end the process
// holds no more descriptors and (in normal builds) the test's thread no more
// heap than after the warm-up.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/leak_check/descriptor_table.h"
#include "tests/soak/soak_cycle.h"
#include "tests/support/leak_check/leak_check.h"
#include "usb/tevi_usb.h"
#include "sim/usb/usbsim.h"

using namespace vk::testing::soak;
using vk::usbsim::Bytes;

namespace {

const Transport kTransport{Open_device, Write, Read, GetStatusFromSpecialPort, Close_device};

constexpr unsigned kDevice = 2;

// The command: the answer's length (4 bytes, little endian), then pattern
// bytes. The unit answers with the FNV-1a hash of the command it got, then
// pattern bytes seeded with it, then a zero-length packet that ends the
// drain of the following close at once.
void answer_command(vk::usbsim::Unit &unit, const Bytes &command)
{
    if (command.size() < 4)
        return;
    std::uint32_t answer_size = 0;
    std::memcpy(&answer_size, command.data(), 4);
    const std::uint32_t hash = fnv1a(command.data(), command.size());
    Bytes answer(answer_size < 4 ? 4 : answer_size);
    std::memcpy(answer.data(), &hash, 4);
    fill_pattern(answer.data() + 4, answer.size() - 4, hash);
    unit.queue_in(std::move(answer));
    unit.queue_in(Bytes());
}

bool run_cycle(long cycle, Totals &totals)
{
    const std::uint32_t command_size = 4 + static_cast<std::uint32_t>(cycle * 7919 % 2045);
    const std::uint32_t answer_size = 4 + static_cast<std::uint32_t>(cycle * 104729 % 8189);
    Bytes command(command_size);
    std::memcpy(command.data(), &answer_size, 4);
    fill_pattern(command.data() + 4, command_size - 4, static_cast<std::uint32_t>(cycle));

    return vk::testing::soak::run_cycle(kTransport, kDevice, command, answer_size, cycle, totals);
}

} // namespace

TEST(UsbSoak, CyclesCheckEveryByteAndLeakNothing)
{
    vk::usbsim::UnitConfig config;
    config.bus = 1;
    config.address = static_cast<std::uint8_t>(kDevice);
    config.serial = std::string("SN-SOAK");
    vk::usbsim::Unit &unit = vk::usbsim::Simulator::get().add(config);
    unit.on_bulk_out(answer_command);
    ResponseDeviceInfo reply;
    std::memset(&reply, 0, sizeof reply);
    std::memcpy(&reply.NetworkID, "NETC", 4);
    reply.ResponseFlag = 0x20;
    std::strcpy(reply.szModelName, "QM F410TKJv");
    unit.set_status_reply(reply);
    unit.set_status_behaviour(vk::usbsim::StatusSend::Accept, vk::usbsim::StatusFetch::Echo);

    set_endpoint(IN, config.in_endpoint);
    set_endpoint(OUT, config.out_endpoint);
    static Devices list;
    std::memset(&list, 0, sizeof list);
    ASSERT_EQ(Find_available_devices(&list), 1);
    // The enumeration's device client is let go on the testbed's thread.
    ASSERT_TRUE(unit.wait_closed());
    const vk::testing::DescriptorTable at_start = vk::testing::leak_check_adopt_open_fds();

    const double seconds = soak_seconds(50.0);
    Totals totals;
    for (int i = 0; i < 100; ++i) // warm-up: libusb, the preload and libc set themselves up
        ASSERT_TRUE(run_cycle(totals.cycles, totals));
    ASSERT_TRUE(unit.wait_closed());
    // The count before is taken once the warm-up's last device client is
    // let go of too.
    vk::testing::wait_for_descriptors_within(at_start, std::chrono::milliseconds(2000));
    const vk::testing::DescriptorTable table_before = vk::testing::descriptor_table();
    const Reading before{open_descriptor_count(), main_arena_in_use()};

    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    while (elapsed() < seconds)
        ASSERT_TRUE(run_cycle(totals.cycles, totals));
    ASSERT_TRUE(unit.wait_closed());
    // The testbed lets go of a closed device's descriptors a moment later.
    vk::testing::wait_for_descriptors_within(table_before, std::chrono::milliseconds(2000));

    report_and_check("usb", totals, elapsed(), before, {open_descriptor_count(), main_arena_in_use()});
    EXPECT_EQ(g_UsbBuffer.pImageBuffer, nullptr) << "the staging buffer outlived the close";
}
