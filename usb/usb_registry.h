// Registry of opened USB devices (internal to the library). The list
// itself is part of the library's state (usb_state.h); each entry owns its
// open device.
#pragma once

#include <cstdint>

#include "usb/usb_owners.h"
#include "usb/usb_state.h"

namespace vk::usb {

// Registers device under the number in front of the list and takes it
// over: true, or false when no memory could be had (device stays the
// caller's).
bool add_opened_list(OpenDevice &device, std::uint8_t dev_number);
// Unregisters the first entry with the number and hands its device back
// (empty when the number was not registered).
[[nodiscard]] OpenDevice delete_opened_list(std::uint8_t dev_number);
// Handle of the first entry with the number; null when there is none.
libusb_device_handle *usb_get_handle_by_dn(std::uint8_t dev_number);

// The handle for a device number as the exported operations take it: null
// for a number above 255, which is never open (it would alias its low 8 bits).
libusb_device_handle *usb_handle_for_number(unsigned int dev_number);

// Read-only views for tests.
const Opened_Device *usb_opened_list_head();
int usb_opened_count();

} // namespace vk::usb
