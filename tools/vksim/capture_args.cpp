// The options of `vksim import` and `vksim export`.
#include <charconv>
#include <iterator>
#include <string>

#include "Common/internal/scanner_wire.h"
#include "tools/cli/number_arg.h"
#include "record/session/session.h"
#include "tools/vksim/vksim_options.h"

namespace vk::vksim {
namespace {

// Accepts one to four hex digits and nothing else: "0a10" gives 0x0a10, while "0x0a" fails because
// from_chars takes no prefix and stops at the x. Four digits cannot exceed 0xffff, so the cast
// loses nothing. *v is written only on success.
bool hex16(std::string_view t, std::uint16_t *v)
{
    unsigned n = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n, 16);
    if (t.empty() || t.size() > 4 || ec != std::errc() || p != t.data() + t.size())
        return false;
    *v = static_cast<std::uint16_t>(n);
    return true;
}

const OptionDef kCaptureOptions[] = {
    {"o", "SESSION", "the session written (default: the capture's name with .vks); zstd-compressed\nwhen its name ends in .zst", "-o needs a file name",
     [](const std::string &v, Options *o) { return !v.empty() && (o->capture.output = v, true); }, false, false,
     'o'},
    {"host", "A.B.C.D",
     "the host's address (default: the first that broadcasts to or connects\nto port " +
         std::to_string(vk::kScannerPort) + ")",
     "--host needs an IPv4 address (A.B.C.D)",
     [](const std::string &v, Options *o) { return vk::session::parse_ipv4(v, &o->capture.host); }},
    {"device", "BUS.ADDR",
     "the USB device to import (default: the one with the scanner's identifiers,\nor the only one with bulk transfers)",
     "--device needs a bus and an address (BUS.ADDR, e.g. 1.2)",
     [](const std::string &v, Options *o) {
         const auto dot = v.find('.');
         std::uint64_t bus = 0, address = 0;
         if (dot == std::string::npos || !vk::cli::parse_number(v.substr(0, dot), 0, 255, &bus) ||
             !vk::cli::parse_number(v.substr(dot + 1), 0, 255, &address))
             return false;
         o->capture.device = vk::session::usb_device_name(static_cast<unsigned>(bus), static_cast<unsigned>(address));
         return true;
     }},
    {"allow-gaps", nullptr, "go on past bytes missing from a TCP stream (they are left out)", "",
     [](const std::string &, Options *o) { return o->capture.allow_gaps = true; }},
    {"usb-id", "VENDOR:PRODUCT", "the device's identifiers (hex) when the capture lacks its descriptor",
     "--usb-id needs two hex identifiers (VENDOR:PRODUCT, e.g. 3322:0a10)",
     [](const std::string &v, Options *o) {
         const auto colon = v.find(':');
         std::uint16_t vendor = 0, product = 0;
         if (colon == std::string::npos || !hex16(std::string_view(v).substr(0, colon), &vendor) ||
             !hex16(std::string_view(v).substr(colon + 1), &product))
             return false;
         o->capture.vendor = vendor;
         o->capture.product = product;
         return true;
     }},
    {"packet", "N", "the packet size of the IN endpoint when the capture lacks the descriptor\n(8 to 1024)",
     "--packet needs a size (8 to 1024)",
     [](const std::string &v, Options *o) {
         std::uint64_t n = 0;
         return vk::cli::parse_number(v, 8, 1024, &n) && (o->capture.packet_size = static_cast<int>(n), true);
     }},
    {"serial", "TEXT", "the device's serial string when the capture lacks it", "--serial needs a text",
     [](const std::string &v, Options *o) { return !v.empty() && (o->capture.serial = v, true); }},
    // the operands
    {"CAPTURE", "CAPTURE", "a pcap or pcapng file (Ethernet, Linux cooked, raw IPv4, usbmon or USBPcap);\n- for standard input (then -o is needed)",
     "no CAPTURE given", [](const std::string &v, Options *o) { return !v.empty() && (o->capture.input = v, true); }},
    {"SESSION", "SESSION", "the session file (as vksim record or vksim import writes it)", "no SESSION given",
     [](const std::string &v, Options *o) { return !v.empty() && (o->capture.input = v, true); }},
};

} // namespace

// Finds a row by its exact name and returns a copy.
OptionDef capture_option(const std::string &name)
{
    for (const OptionDef &d : kCaptureOptions)
        if (name == d.name)
            return d;
    // An unknown name gives a row whose name is null, which the caller has to test before using
    // the rest.
    return {nullptr, nullptr, nullptr, nullptr, nullptr};
}

} // namespace vk::vksim
