// Registry of opened USB devices (internal to the library). The list
// itself is part of the library's state (usb_state.h).
#pragma once

#include <cstdint>

#include "usb/usb_state.h"

namespace vk::usb {

// Adds an entry at the front. 1 when added, 0 when no memory could be had.
int add_opened_list(libusb_device_handle *handle, std::uint8_t dev_number);
// Removes the first entry with the number, if any (the handle is not closed).
void delete_opened_list(std::uint8_t dev_number);
// Handle of the first entry with the number; null when there is none.
libusb_device_handle *usb_get_handle_by_dn(std::uint8_t dev_number);

// The handle for a device number as the exported operations take it: null
// for a number above 255, which is never open (it would alias its low 8 bits).
libusb_device_handle *usb_handle_for_number(unsigned int dev_number);

// Read-only views for tests.
const Opened_Device *usb_opened_list_head();
int usb_opened_count();

} // namespace vk::usb
