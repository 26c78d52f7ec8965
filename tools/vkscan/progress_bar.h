// The progress line of a scan on a terminal: bar, bytes, rate, time left.
#pragma once

#include <cstdint>
#include <string>

namespace vk::vkscan {

// One line without line ending, e.g.
// "[##########----------]  50%  1.2 MB of 2.4 MB  3.1 MB/s  0:01 left".
std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint64_t elapsed_ms);

// "1.2 MB", "512 B", "3.4 kB" (decimal units).
std::string byte_text(double bytes);

} // namespace vk::vkscan
