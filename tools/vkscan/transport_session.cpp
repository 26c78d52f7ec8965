/*
 * Readies a transport library for a command and finds devices in its enumeration. open_transport()
 * has to succeed first, because enumerate() calls through the table it fills. find_entry() then
 * walks the list and relies on the count that enumerate() has bounded.
 */
#include "tools/vkscan/transport_session.h"

#include <cstring>

#include "tools/vkscan/commands.h"
#include "tools/vkscan/exit_codes.h"

namespace vk::vkscan {

int open_transport(DeviceKind kind, const CommonOptions &opts, CancelWatch &watch, TransportLibrary *lib)
{
    std::string error;
    if (!lib->load(kind, opts.lib, &error)) {
        report(error);
        return kExitLibrary;
    }
    const TransportApi &api = lib->api();
    // The cancel function is known only once the library is bound, so the watch receives it here.
    watch.set_cancel(api.CancelDevice);
    if (opts.log)
        api.vk_dbg_start(stderr, stderr, stderr);
    if (kind == DeviceKind::Usb) {
        api.set_endpoint(IN, opts.ep_in);
        api.set_endpoint(OUT, opts.ep_out);
    }
    return kExitOk;
}

int enumerate(const TransportLibrary &lib, Devices *devices)
{
    std::memset(devices, 0, sizeof *devices);
    const int found = lib.api().Find_available_devices(devices);
    // An out-of-range count becomes 0, so find_entry() matches nothing; found is still returned as
    // the library gave it.
    if (devices->nDeviceCount < 0 || devices->nDeviceCount > 256)
        devices->nDeviceCount = 0;
    return found;
}

const DeviceDesc *find_entry(const Devices &devices, const DeviceAddress &dev)
{
    // The id alone is ambiguous, as a USB id and a network id could be the same number.
    const int wanted_type = dev.kind == DeviceKind::Net ? IPV4 : USB;
    for (int i = 0; i < devices.nDeviceCount; ++i) {
        const DeviceDesc &d = devices.arrDevice[i];
        if (d.nDeviceType == wanted_type && d.dwID == dev.id)
            return &d;
    }
    return nullptr;
}

std::string entry_device_text(const DeviceDesc &entry)
{
    DeviceAddress dev;
    dev.kind = entry.nDeviceType == USB ? DeviceKind::Usb : DeviceKind::Net;
    dev.id = entry.dwID;
    return device_text(dev);
}

} // namespace vk::vkscan
