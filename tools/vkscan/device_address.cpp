#include "tools/vkscan/device_address.h"

#include "tools/cli/number_arg.h"

namespace vk::vkscan {

bool parse_device(const std::string &text, DeviceAddress *out, std::string *error)
{
    const auto colon = text.find(':');
    const std::string scheme = colon == std::string::npos ? std::string() : text.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    if (scheme == "net") {
        if (!parse_ipv4(rest, &out->id)) {
            *error = "'" + rest + "' is not an IPv4 address";
            return false;
        }
        out->kind = DeviceKind::Net;
        return true;
    }
    if (scheme == "usb") {
        std::uint64_t n = 0;
        if (!vk::cli::parse_number(rest, 0, 255, &n)) {
            *error = "'" + rest + "' is not a USB device address (0-255)";
            return false;
        }
        out->kind = DeviceKind::Usb;
        out->id = static_cast<std::uint32_t>(n);
        return true;
    }
    *error = "'" + text + "' is not a device (use net:A.B.C.D or usb:N)";
    return false;
}

bool parse_probe_address(const std::string &text, std::uint32_t *ip, std::string *error)
{
    if (parse_ipv4(text, ip))
        return true;
    DeviceAddress dev;
    std::string ignored;
    if (!parse_device(text, &dev, &ignored))
        *error = "'" + text + "' is not an IPv4 address";
    else if (dev.kind == DeviceKind::Net)
        *error = "probe takes a bare IPv4 address: " + ipv4_text(dev.id) + ", not " + text;
    else
        *error = "probe takes a bare IPv4 address, not a device such as " + text;
    return false;
}

std::string device_text(const DeviceAddress &dev)
{
    if (dev.kind == DeviceKind::Net)
        return "net:" + ipv4_text(dev.id);
    return "usb:" + std::to_string(dev.id);
}

} // namespace vk::vkscan
