/*
 * Loads a transport library for one check and prepares it before the check makes its own calls:
 * cancel function first, then the log, then the endpoints for USB. Because a stop also gives
 * false, the caller simply returns on false.
 */
#include "tools/vkscan/doctor/doctor_library.h"

namespace vk::vkscan::doctor {

bool load_for_doctor(DeviceKind kind, DoctorRun &run, TransportLibrary *lib)
{
    const char *group = kind == DeviceKind::Net ? "net" : "usb";
    std::string error;
    if (!lib->load(kind, run.opts().lib, &error)) {
        run.print({group, Level::Problem, error, "name the library with --lib PATH"});
        return false;
    }
    const TransportApi &api = lib->api();
    run.watch().set_cancel(api.CancelDevice);
    if (run.opts().log)
        api.vk_dbg_start(stderr, stderr, stderr);
    if (kind == DeviceKind::Usb) {
        api.set_endpoint(IN, run.opts().ep_in);
        api.set_endpoint(OUT, run.opts().ep_out);
    }
    return !run.cancelled();
}

} // namespace vk::vkscan::doctor
