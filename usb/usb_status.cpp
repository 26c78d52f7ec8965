// Status over vendor control requests, on an open device or on one opened
// by its bus address for the length of the call.
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "status_reply.h"
#include "status_request.h"
#include "usb_registry.h"

namespace {

// Vendor requests to the device: 0x40 host to device, 0xC0 device to host.
constexpr std::uint8_t kVendorOut = static_cast<std::uint8_t>(LIBUSB_ENDPOINT_OUT) |
                                    static_cast<std::uint8_t>(LIBUSB_REQUEST_TYPE_VENDOR) |
                                    static_cast<std::uint8_t>(LIBUSB_RECIPIENT_DEVICE);
constexpr std::uint8_t kVendorIn = static_cast<std::uint8_t>(LIBUSB_ENDPOINT_IN) |
                                   static_cast<std::uint8_t>(LIBUSB_REQUEST_TYPE_VENDOR) |
                                   static_cast<std::uint8_t>(LIBUSB_RECIPIENT_DEVICE);
constexpr std::uint8_t kSendRequest = 0x70;
constexpr std::uint8_t kFetchReply = 0x71;
constexpr unsigned int kControlTimeoutMs = 5000;
constexpr int kMaxFetches = 10;
constexpr useconds_t kFetchPauseUs = 500000;

// Private context, device list and handle of a temporary open.
struct TemporaryOpen {
    libusb_context *ctx = nullptr;
    libusb_device **list = nullptr;
    libusb_device_handle *handle = nullptr;

    void release()
    {
        if (list != nullptr)
            libusb_free_device_list(list, 1);
        if (ctx != nullptr)
            libusb_exit(ctx);
        list = nullptr;
        ctx = nullptr;
    }
    void close_and_release()
    {
        libusb_close(handle);
        handle = nullptr;
        release();
        VK_INFO("Close usb in get stats!\n");
    }
};

// Opens the scanner at bus address dev_number. -1 when libusb, the list or
// the open fails; 0 otherwise (handle none when no scanner has the address).
int open_by_address(unsigned int dev_number, TemporaryOpen &tmp)
{
    if (libusb_init(&tmp.ctx) < 0) {
        VK_ERR("libusb_init Error\n");
        tmp.ctx = nullptr;
        return -1;
    }
    if (libusb_get_device_list(tmp.ctx, &tmp.list) < 0) {
        tmp.list = nullptr;
        tmp.release();
        return -1;
    }
    for (libusb_device **it = tmp.list; *it != nullptr; ++it) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(*it, &desc) < 0) {
            VK_ERR(" libusb_get_device_descriptor error!, errstr =%s\n", std::strerror(errno));
            continue;
        }
        if (desc.idVendor != SCANNER_VENDOR_ID || desc.idProduct != SCANNER_PRODUCT_ID ||
            libusb_get_device_address(*it) != dev_number)
            continue;
        if (libusb_open(*it, &tmp.handle) != 0) {
            tmp.handle = nullptr;
            VK_ERR("libusb_claim_interface Get Device Error\n");
            tmp.release();
            return -1;
        }
        VK_INFO("reopen usb OK!\n");
        break;
    }
    return 0;
}

} // namespace

extern "C" int GetScannerStatusFromIOCtl(libusb_device_handle *pDevHandle, ResponseDeviceInfo *pDeviceInfo)
{
    RequestDeviceInfo request = build_status_request(GetTickCount());
    int last = libusb_control_transfer(pDevHandle, kVendorOut, kSendRequest, 0, 0, reinterpret_cast<unsigned char *>(&request),
                                       sizeof request, kControlTimeoutMs);
    if (last > 0) {
        for (int fetch = 0; fetch < kMaxFetches; ++fetch) {
            ResponseDeviceInfo reply;
            std::memset(&reply, 0, sizeof reply);
            last = libusb_control_transfer(pDevHandle, kVendorIn, kFetchReply, 0, 0, reinterpret_cast<unsigned char *>(&reply),
                                           sizeof reply, kControlTimeoutMs);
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

extern "C" int GetStatusFromSpecialPort(unsigned int dev_number, ResponseDeviceInfo *pResDeviceInfo)
{
    VK_INFO("Run into GetScannerInfo\n");
    libusb_device_handle *handle = usb_handle_for_number(dev_number);
    if (handle != nullptr) {
        if (pResDeviceInfo == nullptr)
            return 1;
        (void)GetScannerStatusFromIOCtl(handle, pResDeviceInfo);
        return 0;
    }

    VK_ERR("GetScannerInfo: Device not found, will open it now\n");
    TemporaryOpen tmp;
    if (open_by_address(dev_number, tmp) != 0)
        return -1;
    if (pResDeviceInfo == nullptr) {
        if (tmp.handle != nullptr)
            tmp.close_and_release();
        else
            tmp.release();
        return 1;
    }
    if (tmp.handle == nullptr) {
        tmp.release();
        return -1;
    }
    (void)GetScannerStatusFromIOCtl(tmp.handle, pResDeviceInfo);
    tmp.close_and_release();
    return 0;
}
