// What `vksim import` and `vksim export` are given on the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vk::vksim {

struct CaptureArgs {
    std::string input;  // import: the capture; export: the session
    std::string output; // -o: the file written (import default: the capture's name with .vks)
    std::uint32_t host = 0; // --host, network byte order; 0: the first that broadcasts or connects
    std::string device;     // --device BUS.ADDR as "BBB/DDD"
    bool allow_gaps = false;
    std::optional<std::uint16_t> vendor, product; // --usb-id
    std::optional<int> packet_size;               // --packet
    std::optional<std::string> serial;            // --serial
};

} // namespace vk::vksim
