// The USB library's process state, all of it in one place (internal).
//
// Exported (declared in tevi_usb.h and defined in usb_state.cpp). A host
// may read and even assign them, so the library always goes through these
// names:
//   gSerialNumWithDevIndex  a scanner's serial string per device number;
//                           written by enumeration, read by Open_device
//   dev_handle              the handle of the latest Open_device; written
//                           by Open_device only, read by nobody inside
//   g_UsbBuffer             the read staging buffer: nUsbMaxPacketSize is
//                           written by enumeration, the rest by the staging
//                           module (usb_staging.h) for Read and Close_device
//   g_bCancel               set by CancelDevice, tested and cleared by Read
// Hidden, in LibraryState below:
//   the endpoint pair (set_endpoint), the registry of opened devices
//   (entries added by Open_device, removed by Close_device, looked up by
//   every operation on a device number), and the size of the staging
//   buffer's allocation (the staging module).
// Everything lives as long as the process and starts from its load value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "Common/internal/opened_list.h"
#include "usb/tevi_usb.h"
#include "usb/usb_owners.h"

namespace vk::usb {

// One opened device under the number it was opened with. The entry owns
// the open device while it is registered: Open_device hands it over,
// Close_device takes it back and destroys it.
struct Opened_Device {
    Opened_Device() noexcept = default;
    Opened_Device(OpenDevice &&opened, std::uint8_t number) noexcept : device(std::move(opened)), dev_number(number) {}

    OpenDevice device;
    std::uint8_t dev_number = 0;
    Opened_Device *next = nullptr;
};

using OpenedDevices = OpenedList<Opened_Device, std::uint8_t, &Opened_Device::dev_number>;

struct LibraryState {
    END_POINT endpoint = {-1, -1};     // set_endpoint; the low 8 bits go to libusb
    OpenedDevices opened;              // usb_registry.h, for Open_device and Close_device
    std::size_t staging_allocated = 0; // usb_staging.h: bytes behind g_UsbBuffer.pImageBuffer
};

extern LibraryState g_state;

inline unsigned char in_endpoint() { return static_cast<unsigned char>(g_state.endpoint.in & 0xff); }
inline unsigned char out_endpoint() { return static_cast<unsigned char>(g_state.endpoint.out & 0xff); }

} // namespace vk::usb
