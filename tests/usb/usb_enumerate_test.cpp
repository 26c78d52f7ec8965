// Enumeration against simulated scanners: entries, serial rows, models,
// packet size and the device-ID request as the device saw it.
#include <libusb.h>

#include "tests/usb/usb_test_support.h"

using namespace vk::testing::usb;
using vk::usbsim::Simulator;

namespace {

// Device addresses of the scanners in the order libusb lists them.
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
    Simulator::get().add_foreign(1, 7, 0x1234, VK_USBSIM_PRODUCT_ID);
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
    EXPECT_EQ(log.messages().front(), "Run into find_available_devices.\n");
    EXPECT_EQ(log.messages().back(), "Find usb dev is 2\n");
}

TEST(UsbEnumerate, NoScannerLeavesTheListAlone)
{
    // A device of another vendor is present, but no scanner.
    Simulator::get().add_foreign(1, 3, 0x1234, 0x5678);
    set_endpoints();
    LogCapture log;
    Devices *list = fresh_list();
    list->nDeviceCount = 3;
    EXPECT_EQ(Find_available_devices(list), 0);
    EXPECT_EQ(list->nDeviceCount, 3);
    EXPECT_EQ(list->arrDevice[3].szDeviceName[0], '\0');
    EXPECT_EQ(log.messages().back(), "Find usb dev is 0\n");
}

TEST(UsbEnumerate, EmptyBusFindsNothing)
{
    Simulator::get(); // a testbed without any device
    set_endpoints();
    LogCapture log;
    Devices *list = fresh_list();
    EXPECT_EQ(Find_available_devices(list), 0);
    EXPECT_EQ(list->nDeviceCount, 0);
    EXPECT_EQ(log.messages().back(), "Find usb dev is 0\n");
}

// The model comes from the device-ID reply; table order decides between
// two models, and a reply naming none (or none at all) leaves it empty.
struct ModelCase {
    const char *name;
    const char *device_id; // null: the request stalls
    const char *model;
};

void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

const std::string kPad160 = "MDL:" + std::string(156, 'x');
const char *const kEndsAt171 = strdup((kPad160 + "QM F411TK;").c_str());
const char *const kEndsAt172 = strdup((kPad160 + "-QM F411TK;").c_str());

// The reply's two length bytes (big endian, counting themselves) come
// before the text and are never part of it: a text of 254 bytes makes the
// second one 0, a text of 79 bytes makes it 'Q', which with a text that
// starts "M F410TKJv" would spell the first model of the table.
const char *padded(std::string text, std::size_t size)
{
    text.resize(size, 'x');
    return strdup(text.c_str());
}
const char *const kLengthLowByteZero = padded("MFG:QM;MDL:QM F410TKB;", 254);
const char *const kLengthByteSpellsModel = padded("M F410TKJv;MDL:QM F412TKJv;", 79);

class UsbEnumerateModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(UsbEnumerateModel, EntryCarriesTheModelOfTheReply)
{
    const ModelCase &c = GetParam();
    Simulator::get().add(unit(1, 4, "SN-M", c.device_id));
    set_endpoints();
    Devices *list = fresh_list();
    ASSERT_EQ(Find_available_devices(list), 1);
    EXPECT_STREQ(list->arrDevice[0].szModelName, c.model);
    std::string name = c.model;
    for (char &ch : name)
        ch = ch == ' ' ? '_' : ch;
    EXPECT_EQ(std::string(list->arrDevice[0].szDeviceName), name + "-USB No 1");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, UsbEnumerateModel,
    ::testing::Values(ModelCase{"NoSupportedModel", "MFG:QM;MDL:QM F999;", ""},
                      ModelCase{"TableOrderWins", "MFG:QM;MDL:QM F411TK;DES:QM F412TKJv;", "QM F412TKJv"},
                      ModelCase{"LongerNameMatchesRow", "MDL:QM F411TKX;", "QM F411TK"},
                      ModelCase{"RequestStalls", nullptr, ""},
                      // 2 length bytes + 160 text bytes, then the 9-character model:
                      // it ends with the reply's last byte (171) or one byte past it.
                      ModelCase{"ModelEndsWithTheReply", kEndsAt171, "QM F411TK"},
                      ModelCase{"ModelCutByTheReplyEnd", kEndsAt172, ""},
                      ModelCase{"LengthLowByteIsZero", kLengthLowByteZero, "QM F410TKB"},
                      ModelCase{"LengthByteIsNotPartOfTheText", kLengthByteSpellsModel, "QM F412TKJv"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UsbEnumerate, SecondCallAppendsWithItsOwnIndex)
{
    Simulator::get().add(unit(1, 6, "SN-6"));
    set_endpoints();
    Devices *list = fresh_list();
    ASSERT_EQ(Find_available_devices(list), 1);
    ASSERT_EQ(Find_available_devices(list), 1);
    ASSERT_EQ(list->nDeviceCount, 2);
    EXPECT_STREQ(list->arrDevice[0].szDeviceName, "QM_F410TKJv-USB No 1");
    EXPECT_STREQ(list->arrDevice[1].szDeviceName, "QM_F410TKJv-USB No 1");
    EXPECT_EQ(list->arrDevice[1].dwID, 6u);
}

TEST(UsbEnumerate, NeverWritesPastTheLastEntry)
{
    Simulator::get().add(unit(1, 2, "SN-2"));
    Simulator::get().add(unit(1, 3, "SN-3"));
    set_endpoints();
    Devices *list = fresh_list();
    list->nDeviceCount = 255;
    EXPECT_EQ(Find_available_devices(list), 1);
    EXPECT_EQ(list->nDeviceCount, 256);
    EXPECT_EQ(Find_available_devices(list), 0);
    EXPECT_EQ(list->nDeviceCount, 256);
}

TEST(UsbEnumerate, PacketSizeFollowsTheInEndpoint)
{
    Simulator::get().add(unit(1, 8, "SN-8", "MDL:QM F410TKB;", 64));
    Devices *list = fresh_list();
    // Before set_endpoint the IN address is the load value -1 (0xff): no
    // such endpoint, so libusb's error code is stored.
    ASSERT_EQ(Find_available_devices(list), 1);
    EXPECT_EQ(g_UsbBuffer.nUsbMaxPacketSize, LIBUSB_ERROR_NOT_FOUND);
    set_endpoint(IN, 0x81);
    ASSERT_EQ(Find_available_devices(list), 1);
    EXPECT_EQ(g_UsbBuffer.nUsbMaxPacketSize, 64);
}

TEST(UsbEnumerate, DeviceIdRequestAsTheDeviceSawIt)
{
    auto &scanner = Simulator::get().add(unit(1, 2, "SN-2"));
    set_endpoints();
    ASSERT_EQ(Find_available_devices(fresh_list()), 1);
    const auto requests = scanner.control_requests(0xA1, 0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].wValue, 1);      // bNumConfigurations
    EXPECT_EQ(requests[0].wIndex, 0x0101); // one interface << 8 | one altsetting
    EXPECT_EQ(requests[0].wLength, 171);
    EXPECT_TRUE(scanner.wait_closed());
}

// Serial rows: at most 15 characters; a unit without a serial string
// leaves the row as it was.
TEST(UsbEnumerate, SerialRowsAreBoundedAndKeptWithoutSerial)
{
    Simulator::get().add(unit(1, 2, "ABCDEFGHIJKLMNOPQRST"));
    Simulator::get().add(unit(1, 3, nullptr));
    set_endpoints();
    std::memcpy(gSerialNumWithDevIndex[3], "OLD", 4);
    ASSERT_EQ(Find_available_devices(fresh_list()), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(gSerialNumWithDevIndex[2]), 16),
              std::string("ABCDEFGHIJKLMNO\0", 16));
    EXPECT_STREQ(reinterpret_cast<char *>(gSerialNumWithDevIndex[3]), "OLD");
}
