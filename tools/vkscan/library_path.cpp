#include "tools/vkscan/library_path.h"

#include <filesystem>

#include "tools/cli/program_folder.h"
#include "tools/vkscan/transport_library.h"

namespace vk::vkscan {

std::vector<std::string> library_candidates(DeviceKind kind, const std::string &exe_folder)
{
    const bool net = kind == DeviceKind::Net;
    std::vector<std::string> out;
    if (!exe_folder.empty()) {
        if (exe_folder == vk::cli::real_path(VKSCAN_BUILD_FOLDER))
            out.emplace_back(net ? VKSCAN_BUILD_NET_LIB : VKSCAN_BUILD_USB_LIB);
        else
            out.push_back(std::filesystem::path(exe_folder + "/" VKSCAN_RELATIVE_LIBDIR "/" + library_soname(kind))
                              .lexically_normal()
                              .string());
    }
    out.emplace_back(library_soname(kind));
    return out;
}

} // namespace vk::vkscan
