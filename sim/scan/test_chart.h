// The colour test chart that the simulated scanners "scan": RGB, 8 bits per
// channel, rows top to bottom. The top half holds eight colour bars (white,
// yellow, cyan, green, magenta, red, blue, black), the third quarter a grey
// ramp from black to white, the last quarter a hue sweep. Any byte can be
// computed on its own, so a stream can be generated from any offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::simscan {

struct Rgb {
    std::uint8_t r, g, b;
};

Rgb chart_pixel(std::uint32_t width, std::uint32_t height, std::uint32_t x, std::uint32_t y);

// The band of the chart that row y lies in: 0 the bars, 1 the grey ramp,
// 2 the hue sweep. Rows of one band are alike.
int chart_band(std::uint32_t height, std::uint32_t y);

// Writes len bytes of the chart's byte stream (3 bytes a pixel, row after
// row) starting at byte offset. Bytes past the image end are written as 0.
void fill_chart(std::uint32_t width, std::uint32_t height, std::uint64_t offset,
                std::uint8_t *out, std::size_t len);

} // namespace vk::simscan
