// Writing a pcapng file: one section, one interface, enhanced packet
// blocks, time stamps in nanoseconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace vk::capture {

// The section header and interface blocks of a file of one link type.
std::vector<std::uint8_t> pcapng_head(int link, const std::string &application);
// One packet at time_ns (nanoseconds since the epoch).
std::vector<std::uint8_t> pcapng_packet(std::uint64_t time_ns, std::span<const std::uint8_t> frame);

} // namespace vk::capture
