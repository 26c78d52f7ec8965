// The names that promise another image format than the PNG vkscan writes.
#pragma once

#include <string>

namespace vk::vkscan {

// "JPEG" for "page.jpg", "TIFF" for "a.TIF", ...: the format that the
// name's extension stands for when it is an image format other than PNG;
// "" for every other name.
std::string other_image_format(const std::string &name);

} // namespace vk::vkscan
