/*
 * Opens a transport library and fills a table of function pointers from it. load() opens the given
 * path or else the first candidate that loads, then hands over to bind_all(), which relies on the
 * handle, path and kind stored just before. The pointers may be called only after load() has
 * returned true.
 */
#include "tools/vkscan/transport_library.h"

#include <dlfcn.h>

#include "tools/vkscan/library_path.h"
#include "tools/cli/program_folder.h"

namespace vk::vkscan {
namespace {

std::string base_name(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fn comes from the table's field, so the symbol is cast to the signature declared there; dlsym
// cannot tell whether the library agrees. On failure *fn keeps its value.
template <typename Fn>
bool bind(void *handle, const std::string &lib, const char *name, Fn *fn, std::string *error)
{
    dlerror();
    void *sym = dlsym(handle, name);
    if (!sym) {
        *error = base_name(lib) + " lacks symbol '" + name + "'";
        return false;
    }
    *fn = reinterpret_cast<Fn>(sym);
    return true;
}

} // namespace

const char *library_soname(DeviceKind kind)
{
    return kind == DeviceKind::Net ? "libvelkor_net.so.1" : "libtevi_usb.so.1";
}

bool TransportLibrary::load(DeviceKind kind, const std::string &path, std::string *error)
{
    kind_ = kind;
    if (!path.empty()) {
        // RTLD_NOW makes unresolved functions fail here rather than at their first call, and
        // RTLD_LOCAL keeps the library's names from resolving references in libraries loaded
        // later.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char *why = dlerror();
            *error = "cannot load " + path + ": " + (why ? why : "unknown error");
            return false;
        }
        path_ = path;
        return bind_all(error);
    }
    // Every place tried, with the loader's reason, when none loads.
    std::string tried;
    // The first candidate that opens is final: if it lacks a symbol, load() fails without trying
    // the next one.
    for (const std::string &candidate : library_candidates(kind, vk::cli::program_folder())) {
        handle_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_) {
            path_ = candidate;
            return bind_all(error);
        }
        const char *why = dlerror();
        std::string reason = why ? why : "unknown error";
        // The loader's text can begin with the file name, which the list already gives: "libx.so:
        // cannot open" is cut to "cannot open".
        if (reason.rfind(candidate + ": ", 0) == 0)
            reason.erase(0, candidate.size() + 2);
        // Given a name without a slash, dlopen searches its own library directories instead of
        // opening one file.
        const bool searched = candidate.find('/') == std::string::npos;
        tried += (tried.empty() ? "" : "; ") + candidate + (searched ? " by the loader's search" : "") + " (" +
                 reason + ")";
    }
    *error = std::string("cannot load ") + library_soname(kind) + ": tried " + tried;
    return false;
}

bool TransportLibrary::bind_all(std::string *error)
{
    TransportApi &a = api_;
    const std::string &p = path_;
    // The && chain stops at the first missing name, so *error names that one; pointers bound
    // before it stay set.
    bool ok = bind(handle_, p, "Find_available_devices", &a.Find_available_devices, error) &&
              bind(handle_, p, "Open_device", &a.Open_device, error) &&
              bind(handle_, p, "Close_device", &a.Close_device, error) &&
              bind(handle_, p, "Read", &a.Read, error) &&
              bind(handle_, p, "Write", &a.Write, error) &&
              bind(handle_, p, "set_endpoint", &a.set_endpoint, error) &&
              bind(handle_, p, "GetStatusFromSpecialPort", &a.GetStatusFromSpecialPort, error) &&
              bind(handle_, p, "CancelDevice", &a.CancelDevice, error) &&
              bind(handle_, p, "vk_dbg_start", &a.vk_dbg_start, error);
    // The pointer of the other kind stays null, so it must not be called without knowing the kind.
    if (ok && kind_ == DeviceKind::Net)
        ok = bind(handle_, p, "TryConnetToip", &a.TryConnetToip, error);
    if (ok && kind_ == DeviceKind::Usb)
        ok = bind(handle_, p, "USB_SetDataTotalSize", &a.USB_SetDataTotalSize, error);
    return ok;
}

} // namespace vk::vkscan
