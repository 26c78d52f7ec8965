// Options shared by the commands of vkscan, and their parsers.
#pragma once

#include <cstdint>
#include <string>

#include "Common/internal/scanner_wire.h"

namespace vk::vkscan {

struct CommonOptions {
    std::string lib;              // --lib PATH
    bool log = false;             // --log: library messages to stderr
    int ep_in = vk::kBulkInEndpoint;   // --ep-in: USB bulk IN endpoint address
    int ep_out = vk::kBulkOutEndpoint; // --ep-out: USB bulk OUT endpoint address
    unsigned interface = 0;       // --interface: USB interface number
    std::uint64_t timeout_ms = 10000; // --timeout: Read gives up after this long without data
};

struct ScanOptions {
    std::uint32_t width = 320;     // --size WxH
    std::uint32_t height = 240;
    std::uint32_t request = 65536; // --request BYTES per Read
    std::uint32_t rate = 0;        // --rate BYTES/S asked of the scanner, 0 = its own
    std::string png = "scan.png";  // -o FILE.png
    std::string raw;               // --raw FILE: the image bytes as received
};

// "640x480" -> 640, 480 (each side 1 to 16384).
bool parse_size(const std::string &text, std::uint32_t *width, std::uint32_t *height);

} // namespace vk::vkscan
