// What the simulated scanners see on their glass: the test chart of
// test_chart.h laid over the whole glass in 1/600-inch units. A pixel of a
// scan window is a pure function of its glass position, so a test can
// compute any scan's expected image from its window alone:
//
//   pixel (x, y) of a window at dpi shows the glass at
//   ((x + x offset) * 600 / dpi, (y + y offset) * 600 / dpi)
//
// and a grey pixel is the integer luminance of that colour,
// (299 R + 587 G + 114 B + 500) / 1000.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/scan/scan_window.h"
#include "sim/scan/test_chart.h"

namespace vk::simscan {

// The glass in 1/600-inch units: 5100 x 7016.
std::uint32_t glass_width_600();
std::uint32_t glass_height_600();

// The chart at glass position (gx, gy), 1/600-inch units.
Rgb glass_pixel(std::uint32_t gx, std::uint32_t gy);
std::uint8_t gray_of(Rgb c);

// Pixel (x, y) of the window as the scanner sends it: in colour, the RGB
// value; in grey, the luminance in all three fields.
Rgb window_pixel(const ScanWindow &w, std::uint32_t x, std::uint32_t y);

// Writes len bytes of the window's byte stream (rows top to bottom, 3 bytes
// a pixel in colour, 1 in grey) starting at byte offset. Bytes past the
// window's end are written as 0.
void fill_window(const ScanWindow &w, std::uint64_t offset, std::uint8_t *out, std::size_t len);

} // namespace vk::simscan
