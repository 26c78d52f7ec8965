#include "record/recorder/header_changes.h"

#include <algorithm>

namespace vk::recorder {

using vk::session::NetScanner;
using vk::session::UsbDevice;

namespace {

// What the `usb device` line says.
bool same_identity(const UsbDevice &a, const UsbDevice &b)
{
    return a.vendor == b.vendor && a.product == b.product && a.in_endpoint == b.in_endpoint &&
           a.out_endpoint == b.out_endpoint && a.packet_size == b.packet_size;
}

} // namespace

std::string header_changes(const vk::session::Session &now, vk::session::Session *written)
{
    std::string out;
    if (now.host_address &&
        (now.host_address != written->host_address || now.host_prefix != written->host_prefix)) {
        out += vk::session::format_host_line(now.host_address, now.host_prefix) + "\n";
        written->host_address = now.host_address;
        written->host_prefix = now.host_prefix;
    }
    for (const NetScanner &n : now.scanners) {
        auto it = std::find_if(written->scanners.begin(), written->scanners.end(),
                               [&](const NetScanner &w) { return w.address == n.address; });
        if (it != written->scanners.end() && *it == n)
            continue;
        out += vk::session::format_scanner_line(n) + "\n";
        if (it == written->scanners.end())
            written->scanners.push_back(n);
        else
            *it = n;
    }
    for (const UsbDevice &u : now.usb) {
        auto it = std::find_if(written->usb.begin(), written->usb.end(),
                               [&](const UsbDevice &w) { return w.device == u.device; });
        const bool fresh = it == written->usb.end();
        if (!fresh && *it == u)
            continue;
        if (fresh || !same_identity(u, *it))
            out += vk::session::format_usb_device_line(u) + "\n";
        if (u.serial && (fresh || u.serial != it->serial))
            out += vk::session::format_usb_text_line("serial", u.device, *u.serial) + "\n";
        if (u.device_id && (fresh || u.device_id != it->device_id))
            out += vk::session::format_usb_text_line("device-id", u.device, *u.device_id) + "\n";
        if (fresh)
            written->usb.push_back(u);
        else
            *it = u;
    }
    return out;
}

} // namespace vk::recorder
