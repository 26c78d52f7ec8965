// Decoding a PNG file to RGB 8-bit bytes for comparison (libpng).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

bool read_png_rgb(const std::string &path, Image *out);

} // namespace tooltest
