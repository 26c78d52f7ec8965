// Loading a transport for a command and the first calls of the host order:
// log streams, USB endpoints, enumeration.
#pragma once

#include <string>

#include "Common/structure.h"
#include "tools/vkscan/cancel_watch.h"
#include "tools/vkscan/command_options.h"
#include "tools/vkscan/device_address.h"
#include "tools/vkscan/transport_library.h"

namespace vk::vkscan {

// Loads the library of kind with opts (--lib, --log), hands its cancel to
// watch and, for USB, sets the IN and then the OUT endpoint. Reports and
// returns an exit status on failure.
int open_transport(DeviceKind kind, const CommonOptions &opts, CancelWatch &watch, TransportLibrary *lib);

// Zeroes *devices and enumerates into it; returns the entries found.
int enumerate(const TransportLibrary &lib, Devices *devices);

// The entry of *devices for dev, or null.
const DeviceDesc *find_entry(const Devices &devices, const DeviceAddress &dev);

// "net:10.77.0.2" / "usb:5" of an entry.
std::string entry_device_text(const DeviceDesc &entry);

} // namespace vk::vkscan
