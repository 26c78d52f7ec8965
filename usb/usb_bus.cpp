// The bus walk's two judgements: scanner or not, and an unreadable descriptor.
#include "usb/usb_bus.h"

#include <cerrno>
#include <cstring>

#include "Common/internal/log.h"

namespace vk::usb {

bool is_scanner(const libusb_device_descriptor &desc)
{
    return desc.idVendor == SCANNER_VENDOR_ID && desc.idProduct == SCANNER_PRODUCT_ID;
}

bool read_device_descriptor(libusb_device *dev, libusb_device_descriptor &desc, OnUnreadableDescriptor policy,
                            const char *file, int line)
{
    if (libusb_get_device_descriptor(dev, &desc) >= 0)
        return true;
    if (policy == OnUnreadableDescriptor::EndWalk)
        log_message(LogLevel::Err, file, line, "libusb_get_device_descriptor error!, errstr =%s\n", std::strerror(errno));
    else
        log_message(LogLevel::Err, file, line, " libusb_get_device_descriptor error!, errstr =%s\n", std::strerror(errno));
    return false;
}

} // namespace vk::usb
