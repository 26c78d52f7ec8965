// DEVICE arguments of vkscan: "net:A.B.C.D" (a scanner's IPv4 address) or
// "usb:N" (a USB scanner's device address on its bus, 0-255, as `vkscan
// list` shows it).
#pragma once

#include <cstdint>
#include <string>

#include "Common/internal/ipv4_text.h"

namespace vk::vkscan {

enum class DeviceKind { Net, Usb };

struct DeviceAddress {
    DeviceKind kind = DeviceKind::Net;
    // The transport's device identifier: network byte order IPv4 address
    // for Net, the bus address for Usb.
    std::uint32_t id = 0;
};

// Dotted-decimal IPv4 text and network byte order (Common/internal/ipv4_text.h).
using vk::parse_ipv4;
using vk::ipv4_text;

// Parses DEVICE; on failure *error holds a one-line reason. N of "usb:N"
// is decimal, or hex after "0x".
bool parse_device(const std::string &text, DeviceAddress *out, std::string *error);

// Parses the ADDRESS of probe, a bare IPv4 address; on failure *error holds
// a one-line reason (a DEVICE text is told apart from other bad text).
bool parse_probe_address(const std::string &text, std::uint32_t *ip, std::string *error);

std::string device_text(const DeviceAddress &dev);

} // namespace vk::vkscan
