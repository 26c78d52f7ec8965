// Writing an RGB 8-bit image as a PNG file (libpng).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vk::vkscan {

// Writes width x height pixels of 3 bytes each, rows top to bottom, to
// file. On failure *error holds libpng's reason.
bool write_png_rgb(FILE *file, std::uint32_t width, std::uint32_t height,
                   const std::uint8_t *pixels, std::string *error);

} // namespace vk::vkscan
