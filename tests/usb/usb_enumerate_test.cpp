// Enumeration against simulated scanners: entries, serial rows, models,
// packet size and the device-ID request as the device saw it.
#include <libusb.h>

#include <algorithm>

#include "usb_test_support.h"

using namespace usbtest;
using vk::usbsim::Simulator;

namespace {

// Device addresses in the order libusb lists the scanners.
std::vector<std::uint32_t> libusb_order()
{
    std::vector<std::uint32_t> out;
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return out;
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == VK_USBSIM_VENDOR_ID &&
            desc.idProduct == VK_USBSIM_PRODUCT_ID)
            out.push_back(libusb_get_device_address(list[i]));
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return out;
}

Devices *fresh_list()
{
    static Devices list;
    std::memset(&list, 0, sizeof list);
    return &list;
}

} // namespace

TEST(UsbEnumerate, TwoUnitsGiveTwoEntriesInLibusbOrder)
{
    Simulator::get().add(unit(1, 5, "SER-A", "MFG:QM;MDL:QM F410TKJv;"));
    Simulator::get().add(unit(2, 9, "SER-B", "MFG:QM;MDL:QM F411TK;"));
    set_endpoints();
    LogCapture log;
    Devices *list = fresh_list();
    std::memset(list->arrDevice[0].szIPAddress, 'x', 10);
    std::memset(list->arrDevice[1].szIPAddress, 'y', 10);

    EXPECT_EQ(Find_available_devices(list), 2);
    ASSERT_EQ(list->nDeviceCount, 2);
    const auto order = libusb_order();
    ASSERT_EQ(order.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const DeviceDesc &e = list->arrDevice[i];
        const bool a = order[static_cast<std::size_t>(i)] == 5;
        EXPECT_EQ(e.nDeviceType, USB);
        EXPECT_EQ(e.dwID, order[static_cast<std::size_t>(i)]);
        EXPECT_STREQ(e.szModelName, a ? "QM F410TKJv" : "QM F411TK");
        EXPECT_EQ(std::string(e.szDeviceName),
                  std::string(a ? "QM_F410TKJv" : "QM_F411TK") + "-USB No " + std::to_string(i + 1));
        EXPECT_EQ(std::string(e.szIPAddress, 10), std::string(10, i == 0 ? 'x' : 'y'));
    }
    EXPECT_STREQ(reinterpret_cast<char *>(gSerialNumWithDevIndex[5]), "SER-A");
    EXPECT_STREQ(reinterpret_cast<char *>(gSerialNumWithDevIndex[9]), "SER-B");
    EXPECT_EQ(g_UsbBuffer.nUsbMaxPacketSize, 512);
    EXPECT_EQ(log.messages().back(), "Find usb dev is 2\n");
}
