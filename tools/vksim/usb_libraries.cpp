#include "tools/vksim/usb_libraries.h"

#include <filesystem>

#include "tools/cli/program_folder.h"

namespace vk::vksim {
namespace {

// built: the library's file in the build tree; installed: its path from
// the installed vksim's folder.
std::string preload_library(const char *built, const char *installed)
{
    const std::string folder = vk::cli::program_folder();
    if (folder == vk::cli::real_path(VKSIM_BUILD_FOLDER))
        return built;
    return std::filesystem::path(folder + "/" + installed).lexically_normal().string();
}

} // namespace

std::string usb_scanner_preload()
{
    return preload_library(VKSIM_USB_PRELOAD, VKSIM_INSTALLED_PRELOAD);
}

std::string usb_replay_preload()
{
    return preload_library(VKSIM_USB_REPLAY_PRELOAD, VKSIM_INSTALLED_REPLAY_PRELOAD);
}

} // namespace vk::vksim
