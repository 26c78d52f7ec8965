// Shared set-up of the USB fault tests: one simulated scanner at bus 1,
// address 2, enumerated and opened on interface 0, the library's log
// captured, and helpers for data and closing without the drain's wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/leak_check/descriptor_table.h"
#include "tests/support/reliability/log_capture.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/leak_check/leak_check.h"
#include "usb/tevi_usb.h"
#include "sim/usb/usbsim.h"

namespace vk::testing::faults {

using Clock = std::chrono::steady_clock;
using vk::usbsim::Bytes;
using vk::usbsim::milliseconds;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using vk::testing::byte_pattern;

constexpr unsigned kDevice = 2;

class UsbFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ok());
        vk::usbsim::UnitConfig config;
        config.bus = 1;
        config.address = static_cast<std::uint8_t>(kDevice);
        config.serial = std::string("SN-FAULT");
        unit = &vk::usbsim::Simulator::get().add(config);
        g_bCancel = false;
        set_endpoint(IN, config.in_endpoint);
        set_endpoint(OUT, config.out_endpoint);
        static Devices list;
        std::memset(&list, 0, sizeof list);
        ASSERT_EQ(Find_available_devices(&list), 1);
        // The testbed's own descriptors live as long as the process and
        // exist once it has served the enumeration; the enumeration's
        // device client is let go on the testbed's thread, so wait for
        // that before the descriptors become the baseline.
        EXPECT_TRUE(unit->wait_closed());
        baseline_fds_ = vk::testing::leak_check_adopt_open_fds();
    }

    // The testbed lets go of a closed device's descriptors on its own
    // thread, a moment after the library closed it: give it that moment
    // before the leak check looks. Anything still open after it is a leak.
    void TearDown() override { vk::testing::wait_for_descriptors_within(baseline_fds_, milliseconds(2000)); }

    void open() { ASSERT_EQ(Open_device(kDevice, 0), OPEN_SUCCESS) << log.text(); }

    // Close; a zero-length packet queued first ends the drain at once.
    void close_now()
    {
        unit->queue_in(Bytes());
        EXPECT_EQ(Close_device(kDevice, 0), CLOSE_SUCCESS);
        EXPECT_TRUE(unit->wait_closed());
    }

    // Read n bytes in one Read: the bytes, or none with the result < 0.
    bool read_exact(const Bytes &expected, unsigned long timeout_ms = 5000)
    {
        Bytes got(expected.size(), 0);
        const int n = Read(kDevice, got.data(), static_cast<unsigned>(got.size()), false, timeout_ms);
        EXPECT_EQ(n, static_cast<int>(expected.size()));
        return n == static_cast<int>(expected.size()) && got == expected;
    }

    // A command goes out and its answer comes back on the open device.
    void expect_transfer_works(unsigned seed)
    {
        const Bytes command = byte_pattern(64, seed);
        EXPECT_EQ(Write(kDevice, command.data(), static_cast<unsigned>(command.size())), 64);
        const Bytes answer = byte_pattern(1000, seed + 100);
        unit->queue_in(answer);
        EXPECT_TRUE(read_exact(answer));
    }

    vk::testing::LogCapture log;
    vk::usbsim::Unit *unit = nullptr;

private:
    vk::testing::DescriptorTable baseline_fds_;
};

} // namespace vk::testing::faults
