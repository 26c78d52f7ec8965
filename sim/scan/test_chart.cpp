/*
 * Computes the chart's colours from position alone, with no stored image. fill_chart() turns a
 * byte offset into a pixel and channel, chart_pixel() picks the colour rule by the row's band, and
 * the ramp and hue sweep share scale_x() to spread their range over the width.
 */
#include "sim/scan/test_chart.h"

#include <cstring>

namespace vk::simscan {
namespace {

constexpr Rgb kBars[8] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};

// Fully saturated hue at position t in [0, 1535].
Rgb hue(std::uint32_t t)
{
    // Each 256-step segment moves one channel while the others hold. For t = 300, segment 1 at
    // step 44 gives down = 211, so the colour is {211, 255, 0}.
    const auto up = static_cast<std::uint8_t>(t % 256);
    const auto down = static_cast<std::uint8_t>(255 - t % 256);
    switch (t / 256) {
    case 0: return {255, up, 0};
    case 1: return {down, 255, 0};
    case 2: return {0, 255, up};
    case 3: return {0, down, 255};
    case 4: return {up, 0, 255};
    default: return {255, 0, down};
    }
}

// Position of column x on a 0..span scale (0 for a one-pixel-wide image).
std::uint32_t scale_x(std::uint32_t width, std::uint32_t x, std::uint32_t span)
{
    if (width <= 1)
        return 0;
    // Dividing by width - 1 lets the last column reach span exactly; the test above keeps that
    // divisor from being zero.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * span / (width - 1));
}

} // namespace

int chart_band(std::uint32_t height, std::uint32_t y)
{
    // Comparing multiples avoids rounding the band edges: at height 10, rows 0 to 4 are bars, 5 to
    // 7 the ramp, 8 and 9 the sweep.
    const std::uint64_t y4 = static_cast<std::uint64_t>(y) * 4;
    if (y4 < static_cast<std::uint64_t>(height) * 2)
        return 0;
    return y4 < static_cast<std::uint64_t>(height) * 3 ? 1 : 2;
}

Rgb chart_pixel(std::uint32_t width, std::uint32_t height, std::uint32_t x, std::uint32_t y)
{
    const int band = chart_band(height, y);
    // Needs x below width, which keeps the index at 7 or less.
    if (band == 0)
        return kBars[static_cast<std::uint64_t>(x) * 8 / width];
    if (band == 1) {
        const auto v = static_cast<std::uint8_t>(scale_x(width, x, 255));
        return {v, v, v};
    }
    return hue(scale_x(width, x, 1535));
}

void fill_chart(std::uint32_t width, std::uint32_t height, std::uint64_t offset,
                std::uint8_t *out, std::size_t len)
{
    const std::uint64_t total = static_cast<std::uint64_t>(width) * height * 3;
    std::size_t done = 0;
    // An empty image has a total of 0, so the loop is skipped and the divisions by width are never
    // reached.
    while (done < len && offset + done < total) {
        const std::uint64_t pos = offset + done;
        const std::uint64_t pixel = pos / 3;
        const auto x = static_cast<std::uint32_t>(pixel % width);
        const auto y = static_cast<std::uint32_t>(pixel / width);
        const Rgb c = chart_pixel(width, height, x, y);
        const std::uint8_t px[3] = {c.r, c.g, c.b};
        // Only the first pixel can start mid-way: offset 4 begins at channel 1 of pixel 1, and
        // later pixels start at channel 0.
        for (std::uint64_t ch = pos % 3; ch < 3 && done < len; ++ch)
            out[done++] = px[ch];
    }
    if (done < len)
        std::memset(out + done, 0, len - done);
}

} // namespace vk::simscan
