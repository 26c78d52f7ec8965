// The one walk over the bus that enumeration, open and the status query's
// temporary open share (internal): which devices are scanners, and what
// happens at a device whose descriptor cannot be read.
#pragma once

#include <cstddef>

#include <libusb-1.0/libusb.h>

#include "usb/usb_owners.h"

namespace vk::usb {

// What the walk does at a device whose device descriptor cannot be read.
// Either way the error is logged first, with the system's text for errno,
// under the source file and line of the walk's caller (each operation's
// messages carry its own module's name).
enum class OnUnreadableDescriptor {
    // Enumeration: the walk ends there; the entries appended before stand.
    // ("libusb_get_device_descriptor error!, errstr =%s\n")
    EndWalk,
    // Open and the status query: the device is passed over and the walk
    // goes on. (" libusb_get_device_descriptor error!, errstr =%s\n", with
    // its leading space)
    PassOver,
};

// A scanner: the vendor and product identifiers the library is built for.
bool is_scanner(const libusb_device_descriptor &desc);

// Reads dev's descriptor into desc. False, after the message of policy
// (logged as from file and line), when it cannot be read.
bool read_device_descriptor(libusb_device *dev, libusb_device_descriptor &desc, OnUnreadableDescriptor policy,
                            const char *file, int line);

// Calls visit(dev, desc, position) for each scanner of list in list order,
// position counting every device taken from the list so far (1 for the
// first), until visit returns false or the policy ends the walk. Devices
// with other identifiers are passed over.
template <typename Visit>
void for_each_scanner(const UsbDeviceList &list, OnUnreadableDescriptor policy, Visit &&visit,
                      const char *file = __builtin_FILE(), int line = __builtin_LINE())
{
    std::size_t position = 0;
    for (libusb_device *dev : list) {
        ++position;
        libusb_device_descriptor desc;
        if (!read_device_descriptor(dev, desc, policy, file, line)) {
            if (policy == OnUnreadableDescriptor::EndWalk)
                return;
            continue;
        }
        if (is_scanner(desc) && !visit(dev, desc, position))
            return;
    }
}

} // namespace vk::usb
