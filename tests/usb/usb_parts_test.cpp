// The library's plain parts without a bus: registry, request builder,
// reply judgement, device-ID lookup, staging buffer, raw file, udev rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "usb/device_id.h"
#include "usb/status_reply.h"
#include "Common/internal/scanner_wire.h"
#include "usb/usb_raw_file.h"
#include "usb/usb_registry.h"
#include "usb/usb_staging.h"
#include "tests/usb/usb_test_support.h"

using vk::testing::usb::LogCapture;
using namespace vk::usb;

namespace {

// The pointer is only ever compared; passing it to libusb would access memory that is no device
// handle.
libusb_device_handle *fake_handle(std::uintptr_t n) { return reinterpret_cast<libusb_device_handle *>(n); }

// Registers a device that holds a fake handle and no context reference.
bool add_fake(std::uintptr_t handle, std::uint8_t number)
{
    // When the add is refused, device still holds the fake handle, so it has to be released by
    // hand before device goes out of scope.
    OpenDevice device;
    device.handle = UsbDeviceHandle(fake_handle(handle));
    const bool added = add_opened_list(device, number);
    (void)device.handle.release(); // empty when added; never closed either way
    return added;
}

// Unregisters the number and returns the fake handle it held (null when
// absent) without closing it.
libusb_device_handle *remove_fake(std::uint8_t number) { return delete_opened_list(number).handle.release(); }

std::vector<int> registry_numbers()
{
    std::vector<int> out;
    // Walks from the head of the list, so the result shows the registry's own order.
    for (const Opened_Device *e = usb_opened_list_head(); e != nullptr; e = e->next)
        out.push_back(e->dev_number);
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(UsbRegistry, NewestFirstAndRemovalLogs)
{
    LogCapture log;
    // The logged counts start at 1, so the registry must be empty here; both entries are removed
    // again below so that none stays behind in this process.
    ASSERT_TRUE(add_fake(0x30, 3));
    ASSERT_TRUE(add_fake(0x50, 5));
    EXPECT_EQ(registry_numbers(), (std::vector<int>{5, 3}));
    EXPECT_EQ(usb_get_handle_by_dn(3), fake_handle(0x30));
    EXPECT_EQ(usb_get_handle_by_dn(5), fake_handle(0x50));
    EXPECT_EQ(usb_get_handle_by_dn(4), nullptr);
    // 261 has the low byte 5, which is registered, yet it must not be found.
    EXPECT_EQ(usb_handle_for_number(256 + 5), nullptr);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"1 devices opened\n", "2 devices opened\n"}));

    LogCapture removal;
    EXPECT_EQ(remove_fake(3), fake_handle(0x30)); // not the front: the new count is logged
    EXPECT_EQ(registry_numbers(), std::vector<int>{5});
    EXPECT_EQ(remove_fake(9), nullptr); // absent: nothing changes, the count is logged
    EXPECT_EQ(remove_fake(5), fake_handle(0x50)); // the front: no count
    EXPECT_TRUE(registry_numbers().empty());
    EXPECT_EQ(usb_opened_count(), 0);
    // Removing 3 leaves one entry and the failed removal of 9 changes nothing, so the count 1 is
    // logged twice; removing 5 from the front logs only the entry line.
    EXPECT_EQ(removal.messages(),
              (std::vector<std::string>{"Run into delete_opened_list\n", "1 devices opened\n",
                                        "Run into delete_opened_list\n", "1 devices opened\n",
                                        "Run into delete_opened_list\n"}));
}

TEST(UsbStatusRequest, CarriesTheLow32BitsOfTheTick)
{
    // Eight fixed bytes, then the tick in little-endian order: 258 is 0x102, stored as 02 01 00
    // 00.
    const unsigned char expected[12] = {0x4E, 0x45, 0x54, 0x43, 0x10, 0, 0, 0, 0x02, 0x01, 0, 0};
    // The second tick adds 2^32, which needs a 64-bit unsigned long; its upper half is dropped, so
    // both ticks must give the same 12 bytes.
    for (unsigned long tick : {258ul, (1ul << 32) + 258ul}) {
        const RequestDeviceInfo request = vk::build_status_request(tick);
        EXPECT_EQ(std::memcmp(&request, expected, sizeof expected), 0) << tick;
    }
}

TEST(UsbStatusReply, AcceptedOnMatchingStampAndNoError)
{
    ResponseDeviceInfo reply{};
    reply.dwTimestamp = 77;
    EXPECT_TRUE(status_reply_accepted(80, reply, 77));
    EXPECT_TRUE(status_reply_accepted(0, reply, 77)); // bytes not sent stay zero
    EXPECT_FALSE(status_reply_accepted(80, reply, 78));
    // A negative count is a libusb error code, and it rejects the reply even though the stamp
    // matches.
    EXPECT_FALSE(status_reply_accepted(-7, reply, 77));
    // What these three values share, and the three in the next loop lack, is bit 2 (0x04); other
    // bits, such as 0x80 alone, do not report an error.
    for (std::uint8_t bits : {0x04, 0x05, 0xFF}) {
        reply.HighErrorCode = bits;
        EXPECT_TRUE(vk::reports_scanner_error(reply)) << int(bits);
    }
    for (std::uint8_t bits : {0x00, 0x03, 0x80}) {
        reply.HighErrorCode = bits;
        EXPECT_FALSE(vk::reports_scanner_error(reply)) << int(bits);
    }
}

TEST(UsbDeviceId, LengthFieldIsNotSearchedAndTextEndsAtZero)
{
    char model[64];
    // "QM" as the length field plus " F411TK" in the text: not a model.
    const unsigned char split[] = "QM F411TK";
    EXPECT_FALSE(device_id_find_model(split, sizeof split, model, 64));
    // The buffer was never initialised, so this shows that a failed lookup still writes an empty
    // string.
    EXPECT_EQ(model[0], '\0');
    // The zero in the first length byte does not end the text, but the one after "MDL:" does, so
    // the name behind it is not found.
    const unsigned char stops[] = "\0\x20MDL:\0QM F411TK";
    EXPECT_FALSE(device_id_find_model(stops, sizeof stops, model, 64));
    const unsigned char found[] = "\0\x20MDL:QM F410TKB;";
    EXPECT_TRUE(device_id_find_model(found, sizeof found, model, 64));
    EXPECT_STREQ(model, "QM F410TKB");
    // Longer input than a reply: only its first 171 bytes count.
    std::vector<unsigned char> longer(300, 'x');
    // Offset 200 lies past the 171 bytes that are searched.
    std::memcpy(longer.data() + 200, "QM F411TK", 9);
    EXPECT_FALSE(device_id_find_model(longer.data(), longer.size(), model, 64));
}

TEST(UsbStaging, GrowsKeepsBytesAndAlwaysHasRoomForAPacket)
{
    g_UsbBuffer.nUsbMaxPacketSize = 512;
    // A small request is raised to 1530000, and one packet of 512 bytes is allocated on top, so a
    // full packet still fits behind a filled buffer.
    ASSERT_TRUE(vk::usb::staging_reserve(10));
    EXPECT_EQ(g_UsbBuffer.nBufferSize, 1530000);
    EXPECT_EQ(vk::usb::staging_allocated(), 1530000u + 512u);
    std::memcpy(vk::usb::staging_tail(), "abcdef", 6);
    // Writing at the tail does not move it; whoever stores the bytes must advance nReadSize.
    g_UsbBuffer.nReadSize = 6;
    ASSERT_TRUE(vk::usb::staging_reserve(2000000));
    EXPECT_EQ(g_UsbBuffer.nBufferSize, 2000000);
    EXPECT_EQ(std::memcmp(g_UsbBuffer.pImageBuffer, "abcdef", 6), 0);
    // A larger packet size later (another unit enumerated): room is made.
    g_UsbBuffer.nReadSize = 2000000 - 1;
    ASSERT_TRUE(vk::usb::staging_room_for(1024));
    EXPECT_GE(vk::usb::staging_allocated(), 2000000u - 1 + 1024);
    EXPECT_EQ(std::memcmp(g_UsbBuffer.pImageBuffer, "abcdef", 6), 0);
    g_UsbBuffer.nReadSize = 6;
    char out[4];
    // Taking 4 of the 6 bytes copies "abcd" out and moves "ef" to the front of the buffer.
    vk::usb::staging_take(reinterpret_cast<unsigned char *>(out), 4);
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(g_UsbBuffer.nReadSize, 2);
    EXPECT_EQ(std::memcmp(g_UsbBuffer.pImageBuffer, "ef", 2), 0);
    // One more than the largest signed 32-bit value, 2147483647. The refusal leaves the buffer's
    // size as it was.
    EXPECT_FALSE(vk::usb::staging_reserve(0x80000000u)); // beyond a signed 32-bit size
    EXPECT_EQ(g_UsbBuffer.nBufferSize, 2000000);
    vk::usb::staging_release();
    EXPECT_EQ(g_UsbBuffer.pImageBuffer, nullptr);
    EXPECT_EQ(g_UsbBuffer.nReadSize, 0);
    EXPECT_EQ(g_UsbBuffer.nBufferSize, 2000000);
}

// The raw file lives in a world-writable folder: only our own regular,
// single-linked file is emptied; links are never followed.
TEST(UsbRawFile, EmptiesOnlyOurOwnRegularFile)
{
    // mkdtemp writes the final name into this array, so it can't be a string constant.
    char dir_template[] = "/tmp/rawfile.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string raw = dir + "/saneraw", target = dir + "/target";
    auto put = [](const std::string &path, const char *text) { std::ofstream(path, std::ios::binary) << text; };

    vk::usb::create_raw_file(raw.c_str()); // created empty
    struct stat st;
    ASSERT_EQ(::lstat(raw.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);

    put(raw, "old");
    vk::usb::create_raw_file(raw.c_str()); // ours: emptied
    EXPECT_EQ(read_file(raw), "");

    ::unlink(raw.c_str());
    put(target, "precious");
    ASSERT_EQ(::symlink(target.c_str(), raw.c_str()), 0);
    vk::usb::create_raw_file(raw.c_str()); // a symbolic link: not followed
    EXPECT_EQ(read_file(target), "precious");

    ::unlink(raw.c_str());
    // A hard link looks like a regular file of the same owner; only its link count of 2 gives it
    // away.
    ASSERT_EQ(::link(target.c_str(), raw.c_str()), 0);
    vk::usb::create_raw_file(raw.c_str()); // a second name of another file
    EXPECT_EQ(read_file(target), "precious");

    ::unlink(raw.c_str());
    put(raw, "theirs");
    // Changing the owner takes root, so for other users this case is skipped. Root could write to
    // the file anyway, so the owner has to be checked; file permissions would not stop the call.
    if (::geteuid() == 0 && ::chown(raw.c_str(), 4242, 4242) == 0) {
        vk::usb::create_raw_file(raw.c_str()); // another user's file
        EXPECT_EQ(read_file(raw), "theirs");
    }

    ::unlink(raw.c_str());
    // Opening a FIFO for writing normally blocks until a reader appears, so a plain open would
    // hang the test here.
    ASSERT_EQ(::mkfifo(raw.c_str(), 0600), 0);
    vk::usb::create_raw_file(raw.c_str()); // returns at once, changes nothing
    ASSERT_EQ(::lstat(raw.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ::unlink(raw.c_str());
    ::unlink(target.c_str());
    ::rmdir(dir.c_str());
}

TEST(UsbUdevRule, GrantsTheScannerGroupAndTheSeatUser)
{
    const std::string expected =
        "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" TEVI_USB_VENDOR_HEX
        "\", ATTR{idProduct}==\"" TEVI_USB_PRODUCT_HEX "\", MODE=\"0660\", GROUP=\"scanner\", TAG+=\"uaccess\"\n";
    const std::string text = read_file(TEVI_USB_RULES);
    std::vector<std::string> rules;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos + 1);
        // The line keeps its newline, so a blank line counts as a rule too: besides comments, the
        // file may hold nothing but the one rule.
        if (!line.empty() && line[0] != '#')
            rules.push_back(line);
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0], expected);
    // udev compares attributes as text, so the ID needs all four digits, leading zeros included.
    EXPECT_EQ(std::string(TEVI_USB_VENDOR_HEX).size(), 4u);
    EXPECT_EQ(std::strtoul(TEVI_USB_VENDOR_HEX, nullptr, 16), static_cast<unsigned long>(VK_USBSIM_VENDOR_ID));
    EXPECT_EQ(std::strtoul(TEVI_USB_PRODUCT_HEX, nullptr, 16), static_cast<unsigned long>(VK_USBSIM_PRODUCT_ID));
}
