/*
 * Looks up the file name's last extension, ignoring case, in a small table of formats; a name
 * without a match gives "".
 */
#include "tools/vkscan/image_format.h"

#include <cctype>

namespace vk::vkscan {

std::string other_image_format(const std::string &name)
{
    const auto slash = name.rfind('/');
    const auto dot = name.rfind('.');
    // A dot before the last slash belongs to a folder: "scans.pdf/page" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string ext = name.substr(dot + 1);
    // The table is in lower case; the cast keeps tolower defined for negative char values.
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const struct {
        const char *ext, *format;
    } kFormats[] = {{"jpg", "JPEG"}, {"jpeg", "JPEG"}, {"tif", "TIFF"},
                    {"tiff", "TIFF"}, {"pnm", "PNM"},  {"pdf", "PDF"}};
    for (const auto &f : kFormats)
        if (ext == f.ext)
            return f.format;
    return "";
}

} // namespace vk::vkscan
