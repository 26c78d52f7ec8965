#include "tools/vkscan/png_file.h"

#include <png.h>

#include <cstring>

namespace vk::vkscan {

bool write_png_rgb(FILE *file, std::uint32_t width, std::uint32_t height,
                   const std::uint8_t *pixels, std::string *error)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    if (png_image_write_to_stdio(&image, file, 0, pixels, 0, nullptr) == 0) {
        *error = image.message[0] ? image.message : "libpng failed";
        png_image_free(&image);
        return false;
    }
    return true;
}

} // namespace vk::vkscan
