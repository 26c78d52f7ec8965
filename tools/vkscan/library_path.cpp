#include "library_path.h"

#include <unistd.h>

#include "transport_library.h"

namespace vkscan {

std::vector<std::string> library_candidates(DeviceKind kind)
{
    const bool net = kind == DeviceKind::Net;
    const std::string built = net ? VKSCAN_BUILD_NET_LIB : VKSCAN_BUILD_USB_LIB;
    const std::string installed = std::string(VKSCAN_INSTALL_LIBDIR) + "/" + library_soname(kind);
    std::vector<std::string> out;
    for (const std::string &p : {built, installed})
        if (!p.empty() && access(p.c_str(), R_OK) == 0)
            out.push_back(p);
    out.emplace_back(library_soname(kind));
    return out;
}

} // namespace vkscan
