// Status over vendor control requests, on an open device or on one opened
// by its bus address for the length of the call.
#include <cstddef>
#include <cstring>

#include <unistd.h>

#include "Common/internal/clock.h"
#include "Common/internal/log.h"
#include "Common/internal/scanner_wire.h"
#include "usb/status_reply.h"
#include "usb/usb_bus.h"
#include "usb/usb_operations.h"
#include "usb/usb_owners.h"
#include "usb/usb_registry.h"

namespace vk::usb {

namespace {

// Vendor requests to the device: the send host to device, the fetch device
// to host.
static_assert(kStatusSendType == (static_cast<std::uint8_t>(LIBUSB_ENDPOINT_OUT) |
                                  static_cast<std::uint8_t>(LIBUSB_REQUEST_TYPE_VENDOR) |
                                  static_cast<std::uint8_t>(LIBUSB_RECIPIENT_DEVICE)));
static_assert(kStatusFetchType == (static_cast<std::uint8_t>(LIBUSB_ENDPOINT_IN) |
                                   static_cast<std::uint8_t>(LIBUSB_REQUEST_TYPE_VENDOR) |
                                   static_cast<std::uint8_t>(LIBUSB_RECIPIENT_DEVICE)));
constexpr unsigned int kControlTimeoutMs = 5000;
constexpr int kMaxFetches = 10;
constexpr useconds_t kFetchPauseUs = 500000;

// Private context, device list and handle of a temporary open, released
// in the reverse order: handle, list, context.
struct TemporaryOpen {
    UsbContext context;
    UsbDeviceList list;
    UsbDeviceHandle handle;
};

// Opens the scanner at bus address dev_number. False when libusb, the list
// or the open fails; true otherwise (the handle stays empty when no
// scanner has the address).
bool open_by_address(unsigned int dev_number, TemporaryOpen &tmp)
{
    tmp.context = UsbContext::make_private();
    if (!tmp.context) {
        VK_LOG_ERR("libusb_init Error\n");
        return false;
    }
    tmp.list = UsbDeviceList(tmp.context);
    if (!tmp.list)
        return false;
    bool failed = false;
    for_each_scanner(tmp.list, OnUnreadableDescriptor::PassOver,
                     [&](libusb_device *dev, const libusb_device_descriptor &, std::size_t) {
                         if (libusb_get_device_address(dev) != dev_number)
                             return true;
                         tmp.handle = UsbDeviceHandle::open(dev);
                         if (!tmp.handle) {
                             VK_LOG_ERR("libusb_claim_interface Get Device Error\n");
                             failed = true;
                         } else {
                             VK_LOG_INFO("reopen usb OK!\n");
                         }
                         return false;
                     });
    return !failed;
}

// The query for a device that is not open. `opened` tells whether this call
// opened one (and has closed it again by the time it returns).
int query_unopened(unsigned int dev_number, ResponseDeviceInfo *record, bool &opened)
{
    TemporaryOpen tmp;
    if (!open_by_address(dev_number, tmp))
        return -1;
    opened = tmp.handle.valid();
    if (record == nullptr)
        return 1;
    if (!opened)
        return -1;
    (void)status_exchange(tmp.handle.get(), record);
    return 0;
}

} // namespace

int status_exchange(libusb_device_handle *pDevHandle, ResponseDeviceInfo *pDeviceInfo)
{
    RequestDeviceInfo request = build_status_request(now_ms());
    int last = libusb_control_transfer(pDevHandle, kStatusSendType, kStatusSendRequest, 0, 0,
                                       reinterpret_cast<unsigned char *>(&request), sizeof request, kControlTimeoutMs);
    if (last > 0) {
        for (int fetch = 0; fetch < kMaxFetches; ++fetch) {
            ResponseDeviceInfo reply;
            std::memset(&reply, 0, sizeof reply);
            last = libusb_control_transfer(pDevHandle, kStatusFetchType, kStatusFetchRequest, 0, 0,
                                           reinterpret_cast<unsigned char *>(&reply), sizeof reply, kControlTimeoutMs);
            if (status_reply_accepted(last, reply, request.dwTimestamp)) {
                if (pDeviceInfo != nullptr)
                    std::memcpy(pDeviceInfo, &reply, sizeof reply);
                break;
            }
            ::usleep(kFetchPauseUs);
        }
    }
    return last > 0 ? 1 : 0;
}

int query_status(unsigned int dev_number, ResponseDeviceInfo *pResDeviceInfo)
{
    VK_LOG_INFO("Run into GetScannerInfo\n");
    libusb_device_handle *handle = usb_handle_for_number(dev_number);
    if (handle != nullptr) {
        if (pResDeviceInfo == nullptr)
            return 1;
        (void)status_exchange(handle, pResDeviceInfo);
        return 0;
    }

    VK_LOG_ERR("GetScannerInfo: Device not found, will open it now\n");
    bool opened = false;
    const int result = query_unopened(dev_number, pResDeviceInfo, opened);
    if (opened)
        VK_LOG_INFO("Close usb in get stats!\n");
    return result;
}

} // namespace vk::usb
