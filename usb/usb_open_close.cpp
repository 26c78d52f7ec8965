// Opening a listed scanner (serial check, interface claim, registry) and
// closing it again (drain, release, staging buffer, registry).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "usb_raw_file.h"
#include "usb_registry.h"
#include "usb_staging.h"

libusb_device_handle *dev_handle = nullptr;

namespace {

constexpr int kDrainSize = 512;
constexpr unsigned int kDrainTimeoutMs = 2000;

bool is_scanner(const libusb_device_descriptor &desc)
{
    return desc.idVendor == SCANNER_VENDOR_ID && desc.idProduct == SCANNER_PRODUCT_ID;
}

// Opens dev into dev_handle when its serial string equals row, and claims
// the interface. False (dev_handle none, device closed) otherwise.
bool open_same_unit(libusb_device *dev, const libusb_device_descriptor &desc, const unsigned char *row,
                    unsigned int interface_number)
{
    unsigned char serialNumString[16];
    std::memset(serialNumString, 0, sizeof serialNumString);
    if (libusb_open(dev, &dev_handle) != 0) {
        dev_handle = nullptr;
        return false;
    }
    const int got = libusb_get_string_descriptor_ascii(dev_handle, desc.iSerialNumber, serialNumString,
                                                       sizeof serialNumString);
    if (got < 0 || std::strncmp(reinterpret_cast<const char *>(serialNumString),
                                reinterpret_cast<const char *>(row), sizeof serialNumString) != 0 ||
        libusb_claim_interface(dev_handle, static_cast<int>(interface_number)) != 0) {
        libusb_close(dev_handle);
        dev_handle = nullptr;
        return false;
    }
    return true;
}

} // namespace

extern "C" int Open_device(unsigned int dev_number, unsigned int interface_number)
{
    if (dev_number > 255) {
        VK_ERR("Open_device: device number %u is not a USB device address\n", dev_number);
        return OPEN_FAIL;
    }
    const auto number = static_cast<std::uint8_t>(dev_number);
    if (usb_get_handle_by_dn(number) != nullptr) {
        VK_WARN("Reopen device\n");
        return OPEN_REOPEN;
    }
    VK_INFO("Run into open_device\n");
    tevi::create_raw_file();

    if (libusb_init(nullptr) < 0) {
        VK_ERR("libusb_init Error\n");
        dev_handle = nullptr;
        return OPEN_FAIL;
    }
    libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);

    libusb_device **list = nullptr;
    if (libusb_get_device_list(nullptr, &list) < 0) {
        VK_ERR("libusb_get_device_list Get Device Error\n");
        libusb_exit(nullptr);
        dev_handle = nullptr;
        return OPEN_FAIL;
    }

    bool matched = false;
    for (libusb_device **it = list; *it != nullptr; ++it) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(*it, &desc) < 0) {
            VK_ERR(" libusb_get_device_descriptor error!, errstr =%s\n", std::strerror(errno));
            continue;
        }
        if (!is_scanner(desc))
            continue;
        // The first scanner listed decides the outcome.
        matched = true;
        if (!open_same_unit(*it, desc, gSerialNumWithDevIndex[number], interface_number)) {
            VK_ERR("libusb_claim_interface Get Device Error\n");
            libusb_free_device_list(list, 1);
            libusb_exit(nullptr);
            return OPEN_FAIL;
        }
        VK_INFO("Open device OK!\n");
        break;
    }
    libusb_free_device_list(list, 1);
    if (!matched) {
        dev_handle = nullptr;
        libusb_exit(nullptr);
        return OPEN_FAIL;
    }
    if (add_opened_list(dev_handle, number) == 0) {
        libusb_release_interface(dev_handle, static_cast<int>(interface_number));
        libusb_close(dev_handle);
        dev_handle = nullptr;
        libusb_exit(nullptr);
        return OPEN_FAIL;
    }
    return OPEN_SUCCESS;
}

extern "C" int Close_device(unsigned int dev_number, unsigned int interface_number)
{
    VK_INFO("Run into close_device\n");
    libusb_device_handle *handle = usb_handle_for_number(dev_number);
    if (handle == nullptr) {
        VK_WARN("Device not open\n");
        return CLOSE_NOTOPEN;
    }
    const auto number = static_cast<std::uint8_t>(dev_number);
    VK_INFO("close handle %p\n", static_cast<void *>(handle));
    clear_unread_data(number);
    const int released = libusb_release_interface(handle, static_cast<int>(interface_number));
    VK_INFO("usb_release_interface return %d\n", released);
    libusb_close(handle);
    tevi::staging_release();
    delete_opened_list(number);
    libusb_exit(nullptr);
    VK_INFO("Close success\n");
    return CLOSE_SUCCESS;
}

extern "C" void clear_unread_data(unsigned char dev_number)
{
    auto *buffer = static_cast<unsigned char *>(std::calloc(1, kDrainSize));
    if (buffer == nullptr) {
        VK_ERR("clear_unread_data Allocate memory fail.\n");
        return;
    }
    libusb_device_handle *handle = usb_get_handle_by_dn(dev_number);
    if (handle == nullptr) {
        std::free(buffer);
        return;
    }
    int totallen = 0;
    for (;;) {
        int got = 0;
        const int r = libusb_bulk_transfer(handle, static_cast<unsigned char>(g_endpoint.in & 0xff), buffer,
                                           kDrainSize, &got, kDrainTimeoutMs);
        if (r != 0 || got <= 0)
            break;
        totallen += got;
    }
    VK_INFO("handle %p\n", static_cast<void *>(handle));
    VK_INFO("errorcode string= %s\n", std::strerror(errno));
    VK_INFO("%d bytes data unreaded!\n", totallen);
    std::free(buffer);
}
