// The judgements vkscan makes of its input: DEVICE texts, sizes, the
// probe's reply bytes, the status error bits, and the progress line.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "tools/vkscan/command_options.h"
#include "tools/vkscan/device_address.h"
#include "tools/cli/number_arg.h"
#include "tools/vkscan/image_format.h"
#include "tools/vkscan/probe_reply.h"
#include "tools/vkscan/progress_bar.h"
#include "tools/vkscan/status_text.h"

using namespace vk::vkscan;

TEST(DeviceAddress, ParsesNetAndUsbAndRejectsTheRest)
{
    struct Case {
        const char *text;
        bool ok;
        DeviceKind kind;
        std::uint32_t id;
        const char *error_part; // ok: the text device_text gives back, when not text itself
    } cases[] = {
        {"net:10.77.0.2", true, DeviceKind::Net, inet_addr("10.77.0.2"), ""},
        {"net:255.255.255.255", true, DeviceKind::Net, 0xffffffffu, ""},
        {"usb:5", true, DeviceKind::Usb, 5, ""},
        {"usb:0", true, DeviceKind::Usb, 0, ""},
        {"usb:255", true, DeviceKind::Usb, 255, ""},
        {"net:10.77.0", false, DeviceKind::Net, 0, "is not an IPv4 address"},
        {"net:10.77.0.256", false, DeviceKind::Net, 0, "is not an IPv4 address"},
        {"net:scanner.local", false, DeviceKind::Net, 0, "is not an IPv4 address"},
        {"net:::1", false, DeviceKind::Net, 0, "is not an IPv4 address"},
        {"net: 10.0.0.1", false, DeviceKind::Net, 0, "is not an IPv4 address"},
        {"net:", false, DeviceKind::Net, 0, "is not an IPv4 address"},
        {"usb:256", false, DeviceKind::Usb, 0, "is not a USB device address"},
        {"usb:-1", false, DeviceKind::Usb, 0, "is not a USB device address"},
        // Numbers may be hex, as everywhere on the command line.
        {"usb:0x02", true, DeviceKind::Usb, 2, "usb:2"},
        {"usb:0xff", true, DeviceKind::Usb, 255, "usb:255"},
        {"usb:010", true, DeviceKind::Usb, 10, "usb:10"},
        {"usb:0x100", false, DeviceKind::Usb, 0, "is not a USB device address"},
        {"usb:0x", false, DeviceKind::Usb, 0, "is not a USB device address"},
        {"usb: 5", false, DeviceKind::Usb, 0, "is not a USB device address"},
        {"usb:", false, DeviceKind::Usb, 0, "is not a USB device address"},
        {"10.77.0.2", false, DeviceKind::Net, 0, "is not a device"},
        {"lpt:1", false, DeviceKind::Net, 0, "is not a device"},
        {"", false, DeviceKind::Net, 0, "is not a device"},
    };
    for (const Case &c : cases) {
        DeviceAddress dev;
        std::string error;
        ASSERT_EQ(c.ok, parse_device(c.text, &dev, &error)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.kind, dev.kind) << c.text;
            EXPECT_EQ(c.id, dev.id) << c.text;
            EXPECT_EQ(*c.error_part ? c.error_part : c.text, device_text(dev));
        } else {
            EXPECT_NE(std::string::npos, error.find(c.error_part)) << c.text << ": " << error;
        }
    }
}

TEST(CommandOptions, ParsesSizesAndCounts)
{
    std::uint32_t w = 0, h = 0;
    EXPECT_TRUE(parse_size("640x480", &w, &h));
    EXPECT_EQ(640u, w);
    EXPECT_EQ(480u, h);
    EXPECT_TRUE(parse_size("1x16384", &w, &h));
    for (const char *bad : {"640", "0x480", "640x0", "16385x1", "x", "640x", "-1x5", "6 40x4", "640x480x3"})
        EXPECT_FALSE(parse_size(bad, &w, &h)) << bad;

    std::uint64_t n = 0;
    EXPECT_TRUE(vk::cli::parse_number("0x81", 0, 255, &n));
    EXPECT_EQ(0x81u, n);
    EXPECT_TRUE(vk::cli::parse_number("010", 0, 255, &n));
    EXPECT_EQ(10u, n) << "decimal, not octal";
    for (const char *bad : {"", "256", "-1", "+1", "12abc", "99999999999999999999999"})
        EXPECT_FALSE(vk::cli::parse_number(bad, 0, 255, &n)) << bad;
}

TEST(ProbeReply, AcceptsOnlyTheReplyFlag)
{
    const char reply[8] = {'N', 'E', 'T', 'C', 0x20, 0, 0, 0};
    const char request[8] = {'N', 'E', 'T', 'C', 0x10, 0, 0, 0};
    const char nothing[8] = {};
    EXPECT_EQ(1, accept_probe_reply(reply));
    EXPECT_EQ(0, accept_probe_reply(request)) << "our own request echoed back";
    EXPECT_EQ(0, accept_probe_reply(nothing));
    EXPECT_EQ(0, accept_probe_reply(nullptr));
}

TEST(StatusText, DecodesHighErrorBits)
{
    EXPECT_EQ("none", high_error_text(0));
    EXPECT_EQ("scanner error", high_error_text(0x04));
    EXPECT_EQ("scanner error, other bits 0x01", high_error_text(0x05));
    EXPECT_EQ("other bits 0x83", high_error_text(0x83));

    ResponseDeviceInfo info{};
    info.ResponseFlag = 0x20;
    info.HighErrorCode = 0x04;
    std::memset(info.szModelName, 'M', sizeof info.szModelName); // no terminator
    const std::string text = status_text(info);
    EXPECT_NE(std::string::npos, text.find("high error     0x04 (scanner error)"));
    EXPECT_NE(std::string::npos, text.find("model          " + std::string(64, 'M') + "\n"));
}

TEST(ProgressBar, ShowsBytesRateAndTimeLeft)
{
    EXPECT_EQ("[##########----------]  50%  1.0 MB of 2.0 MB  1.0 MB/s  0:01 left",
              progress_line(1000000, 2000000, 1000));
    EXPECT_EQ("[--------------------]   0%  0 B of 2.0 MB", progress_line(0, 2000000, 0));
    EXPECT_EQ("[####################] 100%  2.0 MB of 2.0 MB  2.0 MB/s  0:00 left",
              progress_line(2000000, 2000000, 1000));
}

TEST(OutputName, OtherImageFormatsAreNamed)
{
    const struct {
        const char *name, *format;
    } cases[] = {
        {"page.jpg", "JPEG"}, {"page.JPEG", "JPEG"}, {"a.tif", "TIFF"}, {"scans/a.Tiff", "TIFF"},
        {"x.pnm", "PNM"},     {"x.pdf", "PDF"},      {"scan.png", ""},  {"scan", ""},
        {"x.jpg.png", ""},    {"jpg", ""},           {"dir.jpg/scan", ""}, {"page.jpgx", ""},
        {"-", ""},            {"a.raw", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.format, other_image_format(c.name)) << c.name;
}
