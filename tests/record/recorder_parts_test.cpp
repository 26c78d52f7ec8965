// The recorder's pieces that do no I/O: the died line of its crash handler
// and the header lines a streaming session needs as the recorder learns.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "record/recorder/died_line.h"
#include "record/recorder/header_changes.h"

using vk::session::Session;

TEST(DiedLine, PlainAndAsOneRawZstdFrame)
{
    unsigned char out[64];
    std::size_t n = vk::record::died_record(SIGBUS, false, out, sizeof out);
    EXPECT_EQ("died SIGBUS\n", std::string(reinterpret_cast<char *>(out), n));
    n = vk::record::died_record(SIGSEGV, true, out, sizeof out);
    const std::string line = "died SIGSEGV\n";
    ASSERT_EQ(9 + line.size(), n);
    // magic, single-segment header with its content size, last raw block
    const unsigned char head[] = {0x28, 0xb5, 0x2f, 0xfd, 0x20, 13, 1 | 13 << 3, 0, 0};
    EXPECT_EQ(0, std::memcmp(head, out, sizeof head));
    EXPECT_EQ(line, std::string(reinterpret_cast<char *>(out) + 9, line.size()));
    EXPECT_EQ(0u, vk::record::died_record(SIGTERM, false, out, sizeof out)) << "not a caught signal";
    EXPECT_EQ(0u, vk::record::died_record(SIGSEGV, true, out, 12)) << "does not fit";
}

TEST(HeaderChanges, WritesWhatIsNewOrChanged)
{
    Session now, written;
    EXPECT_EQ("", vk::record::header_changes(now, &written));

    now.host_address = 0x01004d0a; // 10.77.0.1
    now.scanners.push_back({0x02004d0a, {}});
    EXPECT_EQ("net host 10.77.0.1/24\nnet scanner 10.77.0.2\n", vk::record::header_changes(now, &written));
    EXPECT_EQ("", vk::record::header_changes(now, &written)) << "nothing changed";

    now.scanners[0].discovery_reply = {0xab, 0xcd};
    now.scanners.push_back({0x03004d0a, {}});
    EXPECT_EQ("net scanner 10.77.0.2 abcd\nnet scanner 10.77.0.3\n", vk::record::header_changes(now, &written));

    vk::session::UsbDevice u;
    u.device = "001/002";
    u.vendor = 0x3322;
    u.product = 0x0a10;
    now.usb.push_back(u);
    EXPECT_EQ("usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n",
              vk::record::header_changes(now, &written));
    now.usb[0].serial = "SN 1 ";
    EXPECT_EQ("usb serial 001/002 SN 1\\x20\n", vk::record::header_changes(now, &written)) << "only the serial";
    now.usb[0].packet_size = 64;
    now.usb[0].device_id = "MFG:QM;";
    EXPECT_EQ("usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=64\nusb device-id 001/002 MFG:QM;\n",
              vk::record::header_changes(now, &written));
    EXPECT_EQ("", vk::record::header_changes(now, &written));
}
