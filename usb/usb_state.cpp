// The storage of the USB library's process state (see usb_state.h).
#include "usb/usb_state.h"

unsigned char gSerialNumWithDevIndex[256][16] = {};
libusb_device_handle *dev_handle = nullptr;
USBBuffer g_UsbBuffer = {0, 1530000, 0, nullptr};
std::atomic<bool> g_bCancel{false};

namespace vk::usb {

constinit LibraryState g_state;

} // namespace vk::usb
