// Listing the attached scanners: serial strings, packet size and models.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Common/internal/scanner_wire.h"
#include "Common/internal/log.h"
#include "usb/device_id.h"
#include "usb/usb_bus.h"
#include "usb/usb_operations.h"
#include "usb/usb_owners.h"
#include "usb/usb_state.h"

namespace vk::usb {

namespace {

constexpr int kMaxEntries = 256;
constexpr unsigned int kDeviceIdTimeoutMs = 3000;
// GET_DEVICE_ID of the printing-device class: device to host, class, interface.
static_assert(kDeviceIdType == (static_cast<std::uint8_t>(LIBUSB_ENDPOINT_IN) |
                                static_cast<std::uint8_t>(LIBUSB_REQUEST_TYPE_CLASS) |
                                static_cast<std::uint8_t>(LIBUSB_RECIPIENT_INTERFACE)));

struct DeviceCounts {
    bool known = false;
    std::uint8_t num_interfaces = 0;
    int num_altsetting = 0;
};

DeviceCounts read_counts(libusb_device *dev)
{
    DeviceCounts counts;
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0 || config == nullptr)
        return counts;
    counts.known = true;
    counts.num_interfaces = config->bNumInterfaces;
    if (config->bNumInterfaces > 0 && config->interface != nullptr)
        counts.num_altsetting = config->interface[0].num_altsetting;
    libusb_free_config_descriptor(config);
    return counts;
}

// Serial row and model of one opened scanner. Without its configuration
// the device-ID request has no counts to send and is not made.
void read_unit(libusb_device_handle *handle, const libusb_device_descriptor &desc, const DeviceCounts &counts,
               std::uint8_t address, char model[64])
{
    (void)libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, gSerialNumWithDevIndex[address], 16);
    if (!counts.known)
        return;
    unsigned char buff[kDeviceIdReplySize + 1];
    std::memset(buff, 0, sizeof buff);
    const auto wIndex = static_cast<std::uint16_t>(((counts.num_interfaces & 0xffff) << 8) | counts.num_altsetting);
    (void)libusb_control_transfer(handle, kDeviceIdType, kDeviceIdRequest, desc.bNumConfigurations, wIndex, buff, kDeviceIdReplySize, kDeviceIdTimeoutMs);
    device_id_find_model(buff, kDeviceIdReplySize, model, 64);
}

void append_entry(Devices *pDevice, std::uint8_t address, const char model[64], int index)
{
    DeviceDesc &entry = pDevice->arrDevice[pDevice->nDeviceCount];
    entry.nDeviceType = USB;
    entry.dwID = address;
    std::memcpy(entry.szModelName, model, sizeof entry.szModelName);
    char name[64];
    std::memcpy(name, model, sizeof name);
    name[sizeof name - 1] = '\0';
    for (char &c : name)
        if (c == ' ')
            c = '_';
    // A long model text is cut to the field, as the record's layout demands.
    [[maybe_unused]] const int wanted =
        std::snprintf(entry.szDeviceName, sizeof entry.szDeviceName, "%s%s %d", name, "-USB No", index);
    ++pDevice->nDeviceCount;
}

bool list_full(const Devices *pDevice)
{
    return pDevice->nDeviceCount < 0 || pDevice->nDeviceCount >= kMaxEntries;
}

// Appends the entry of one scanner: the packet size (the last scanner
// listed wins), its serial row, its model.
void list_scanner(Devices *pDevice, libusb_device *dev, const libusb_device_descriptor &desc, int index)
{
    g_UsbBuffer.nUsbMaxPacketSize = libusb_get_max_iso_packet_size(dev, in_endpoint());
    const std::uint8_t address = libusb_get_device_address(dev);
    const DeviceCounts counts = read_counts(dev);
    char model[64];
    std::memset(model, 0, sizeof model);
    if (const UsbDeviceHandle unit = UsbDeviceHandle::open(dev))
        read_unit(unit.get(), desc, counts, address, model);
    append_entry(pDevice, address, model, index);
}

} // namespace

int enumerate(Devices *pDevice)
{
    VK_LOG_INFO("Run into find_available_devices.\n");
    int nDevCount = 0;
    int nUsbIndex = 1;

    const UsbContext context = UsbContext::make_private();
    if (!context) {
        VK_LOG_ERR("libusb_init Error\n");
        return 0;
    }
    libusb_set_option(context.get(), LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);

    const UsbDeviceList list(context);
    if (!list) {
        VK_LOG_ERR("libusb_get_device_list Get Device Error\n");
        return 0;
    }

    // A record that is full already takes no entry, and the walk stops once
    // it is full: no entry is written past its 256.
    if (!list_full(pDevice)) {
        for_each_scanner(list, OnUnreadableDescriptor::EndWalk,
                         [&](libusb_device *dev, const libusb_device_descriptor &desc, std::size_t taken) {
                             list_scanner(pDevice, dev, desc, nUsbIndex++);
                             if (++nDevCount == kMaxEntries) {
                                 VK_LOG_INFO(" have matched %d USB\n", static_cast<int>(taken));
                                 return false;
                             }
                             return !list_full(pDevice);
                         });
    }
    VK_LOG_INFO("Find usb dev is %d\n", nDevCount);
    return nDevCount;
}

} // namespace vk::usb
