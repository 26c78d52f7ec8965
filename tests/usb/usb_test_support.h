// Shared helpers of the USB tests: small scanner set-ups.
// Every test case runs in its own process (one ctest entry per case): the
// simulator's units and the library's process-wide state live per process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/reliability/log_capture.h"
#include "tests/support/byte_pattern.h"
#include "usb/tevi_usb.h"
#include "sim/usb/usbsim.h"

namespace vk::testing::usb {

using vk::testing::byte_pattern;
using vk::testing::LogCapture;

inline vk::usbsim::UnitConfig unit(std::uint8_t bus, std::uint8_t address, const char *serial,
                                   const char *device_id = "MFG:QM;CMD:ESC;MDL:QM F410TKJv;CLS:SCANNER;",
                                   std::uint16_t packet = 512)
{
    vk::usbsim::UnitConfig c;
    c.bus = bus;
    c.address = address;
    c.serial = serial == nullptr ? std::nullopt : std::optional<std::string>(serial);
    c.device_id = device_id == nullptr ? std::nullopt : std::optional<std::string>(device_id);
    c.packet_size = packet;
    return c;
}

inline void set_endpoints(const vk::usbsim::UnitConfig &c = vk::usbsim::UnitConfig())
{
    set_endpoint(IN, c.in_endpoint);
    set_endpoint(OUT, c.out_endpoint);
}

// Enumerates (after setting the endpoints) into a scratch list and returns
// the number found.
inline int enumerate()
{
    static Devices list;
    std::memset(&list, 0, sizeof list);
    set_endpoints();
    return Find_available_devices(&list);
}

// Closes without the drain's 2-second wait: a zero-length packet ends it.
inline int close_now(vk::usbsim::Unit &scanner, unsigned int interface_number = 0)
{
    scanner.queue_in({});
    return Close_device(scanner.config().address, interface_number);
}

// An enumerated and opened scanner.
inline vk::usbsim::Unit &open_scanner(const vk::usbsim::UnitConfig &config)
{
    auto &scanner = vk::usbsim::Simulator::get().add(config);
    EXPECT_EQ(enumerate(), 1);
    EXPECT_EQ(Open_device(config.address, 0), OPEN_SUCCESS);
    return scanner;
}

inline double seconds_since(unsigned long start) { return static_cast<double>(GetTickCount() - start) / 1000.0; }

} // namespace vk::testing::usb
