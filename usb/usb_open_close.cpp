// Opening a listed scanner (serial check, interface claim, registry) and
// closing it again (drain, release, staging buffer, registry).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Common/internal/clock.h"
#include "Common/internal/drain_limit.h"
#include "Common/internal/log.h"
#include "usb/usb_bus.h"
#include "usb/usb_operations.h"
#include "usb/usb_owners.h"
#include "usb/usb_raw_file.h"
#include "usb/usb_registry.h"
#include "usb/usb_staging.h"
#include "usb/usb_state.h"

namespace vk::usb {

namespace {

constexpr int kDrainSize = 512;
constexpr unsigned int kDrainTimeoutMs = 2000;

void log_kept_sending()
{
    VK_LOG_WARN("Drain stopped after %llu ms: the scanner kept sending\n",
                static_cast<unsigned long long>(kDrainLimitMs));
}

// Opens dev when its serial string equals row, and claims the interface.
// Empty (the device closed again) otherwise.
UsbDeviceHandle open_same_unit(libusb_device *dev, const libusb_device_descriptor &desc, const unsigned char *row,
                               unsigned int interface_number)
{
    unsigned char serialNumString[16];
    std::memset(serialNumString, 0, sizeof serialNumString);
    UsbDeviceHandle unit = UsbDeviceHandle::open(dev);
    if (!unit)
        return unit;
    const int got = libusb_get_string_descriptor_ascii(unit.get(), desc.iSerialNumber, serialNumString,
                                                       sizeof serialNumString);
    if (got < 0 ||
        std::strncmp(reinterpret_cast<const char *>(serialNumString), reinterpret_cast<const char *>(row),
                     sizeof serialNumString) != 0 ||
        libusb_claim_interface(unit.get(), static_cast<int>(interface_number)) != 0)
        return UsbDeviceHandle();
    return unit;
}

// The first scanner in the list, opened and claimed when it is the unit
// enumerated under `number`; empty otherwise, and when the list holds no
// scanner at all (without a message then).
UsbDeviceHandle open_listed_unit(const UsbDeviceList &list, std::uint8_t number, unsigned int interface_number)
{
    UsbDeviceHandle unit;
    for_each_scanner(list, OnUnreadableDescriptor::PassOver,
                     [&](libusb_device *dev, const libusb_device_descriptor &desc, std::size_t) {
                         // The first scanner listed decides the outcome.
                         unit = open_same_unit(dev, desc, gSerialNumWithDevIndex[number], interface_number);
                         if (!unit)
                             VK_LOG_ERR("libusb_claim_interface Get Device Error\n");
                         else
                             VK_LOG_INFO("Open device OK!\n");
                         return false;
                     });
    return unit;
}

} // namespace

int open_device(unsigned int dev_number, unsigned int interface_number)
{
    if (dev_number > 255) {
        VK_LOG_ERR("Open_device: device number %u is not a USB device address\n", dev_number);
        return OPEN_FAIL;
    }
    const auto number = static_cast<std::uint8_t>(dev_number);
    if (usb_get_handle_by_dn(number) != nullptr) {
        VK_LOG_WARN("Reopen device\n");
        return OPEN_REOPEN;
    }
    VK_LOG_INFO("Run into open_device\n");
    create_raw_file();
    // Whatever fails from here leaves no handle behind.
    dev_handle = nullptr;

    OpenDevice device;
    device.context = UsbContext::take_default();
    if (!device.context) {
        VK_LOG_ERR("libusb_init Error\n");
        return OPEN_FAIL;
    }
    libusb_set_option(device.context.get(), LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);
    {
        const UsbDeviceList list(device.context);
        if (!list) {
            VK_LOG_ERR("libusb_get_device_list Get Device Error\n");
            return OPEN_FAIL;
        }
        device.handle = open_listed_unit(list, number, interface_number);
        if (!device.handle)
            return OPEN_FAIL;
    } // the list is freed; the handle keeps its own reference to its device
    device.interface_number = interface_number;

    libusb_device_handle *const handle = device.handle.get();
    if (!add_opened_list(device, number)) {
        libusb_release_interface(handle, static_cast<int>(device.interface_number));
        return OPEN_FAIL; // device closes the handle and drops the reference
    }
    dev_handle = handle;
    return OPEN_SUCCESS;
}

int close_device(unsigned int dev_number, unsigned int interface_number)
{
    VK_LOG_INFO("Run into close_device\n");
    libusb_device_handle *handle = usb_handle_for_number(dev_number);
    if (handle == nullptr) {
        VK_LOG_WARN("Device not open\n");
        return CLOSE_NOTOPEN;
    }
    const auto number = static_cast<std::uint8_t>(dev_number);
    VK_LOG_INFO("close handle %p\n", static_cast<void *>(handle));
    drain(number);
    // The interface the caller names: the one it gave Open_device.
    const int released = libusb_release_interface(handle, static_cast<int>(interface_number));
    VK_LOG_INFO("usb_release_interface return %d\n", released);
    staging_release();
    // Removed and destroyed: the handle is closed, then the default
    // context's reference dropped.
    (void)delete_opened_list(number);
    VK_LOG_INFO("Close success\n");
    return CLOSE_SUCCESS;
}

void drain(std::uint8_t dev_number)
{
    // From calloc, not new: a failed allocation is a message and an empty
    // drain (the close goes on), never an exception, and the buffer is
    // zero-filled like every buffer the library takes.
    auto *buffer = static_cast<unsigned char *>(std::calloc(1, kDrainSize));
    if (buffer == nullptr) {
        VK_LOG_ERR("clear_unread_data Allocate memory fail.\n");
        return;
    }
    libusb_device_handle *handle = usb_get_handle_by_dn(dev_number);
    if (handle == nullptr) {
        std::free(buffer);
        return;
    }
    // Reads while each one brings data; a cancel and kDrainLimitMs in all
    // (drain_limit.h) end it too, the last read cut to the time left.
    int totallen = 0;
    const std::uint64_t started = now_ms();
    for (;;) {
        const std::uint64_t now = now_ms();
        const DrainStep step = drain_step(started, now, g_bCancel.exchange(false));
        if (step == DrainStep::Cancelled) {
            VK_LOG_INFO("Drain cancelled\n");
            break;
        }
        if (step == DrainStep::TooLong) {
            log_kept_sending();
            break;
        }
        // Never 0: libusb takes that as no time-out at all.
        const auto timeout = static_cast<unsigned int>(
            std::min<std::uint64_t>(kDrainTimeoutMs, drain_time_left(started, now)));
        int got = 0;
        const int r = libusb_bulk_transfer(handle, in_endpoint(), buffer, kDrainSize, &got, timeout);
        if (r != 0 || got <= 0) {
            // A read cut short by the limit says nothing of the scanner's silence.
            if (r == LIBUSB_ERROR_TIMEOUT && timeout < kDrainTimeoutMs)
                log_kept_sending();
            break;
        }
        totallen += got;
    }
    VK_LOG_INFO("handle %p\n", static_cast<void *>(handle));
    VK_LOG_INFO("errorcode string= %s\n", std::strerror(errno));
    VK_LOG_INFO("%d bytes data unreaded!\n", totallen);
    std::free(buffer);
}

} // namespace vk::usb
