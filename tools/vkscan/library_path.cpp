#include "library_path.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "transport_library.h"

namespace vkscan {
namespace {

std::string resolved(const std::string &path)
{
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

} // namespace

std::string own_folder()
{
    const std::string exe = resolved("/proc/self/exe");
    const auto slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

std::vector<std::string> library_candidates(DeviceKind kind, const std::string &exe_folder)
{
    const bool net = kind == DeviceKind::Net;
    std::vector<std::string> out;
    if (!exe_folder.empty()) {
        if (exe_folder == resolved(VKSCAN_BUILD_FOLDER))
            out.emplace_back(net ? VKSCAN_BUILD_NET_LIB : VKSCAN_BUILD_USB_LIB);
        else
            out.push_back(std::filesystem::path(exe_folder + "/" VKSCAN_RELATIVE_LIBDIR "/" + library_soname(kind))
                              .lexically_normal()
                              .string());
    }
    out.emplace_back(library_soname(kind));
    return out;
}

} // namespace vkscan
