// The USB library's operations behind its exported names (internal).
// tevi_usb_api.cpp maps each exported function to one of these; inside the
// library code calls these, never an exported name, which a host may
// interpose. Arguments, results and messages are those of the exported
// functions (tevi_usb.h); each lives in the file named above it.
#pragma once

#include <cstdint>

#include "usb/tevi_usb.h"

namespace vk::usb {

// usb_enumerate.cpp: the attached scanners, their serial rows and models.
int enumerate(Devices *list);

// usb_open_close.cpp: opening a listed scanner and closing it again.
int open_device(unsigned int dev_number, unsigned int interface_number);
int close_device(unsigned int dev_number, unsigned int interface_number);
// Reads and discards what the open device still sends.
void drain(std::uint8_t dev_number);

// usb_transfer.cpp: bulk data through the staging buffer, and the setters.
int read(unsigned int dev_number, unsigned char *buffer, unsigned int size, bool ask_status,
         std::uint64_t timeout_ms);
int write(unsigned int dev_number, const unsigned char *buffer, unsigned int size);
void set_endpoint(SET_ENDPOINT_FLAG flag, int value);
void announce_total_size(long total_size);

// usb_status.cpp: the status over vendor control requests.
int query_status(unsigned int dev_number, ResponseDeviceInfo *record);
int status_exchange(libusb_device_handle *handle, ResponseDeviceInfo *record);

// usb_os_info.cpp: the host system's name.
void os_information(char *text, int size);

} // namespace vk::usb
