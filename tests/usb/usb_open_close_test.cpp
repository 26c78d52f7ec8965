// Open and close against simulated scanners: serial check, claim, reopen,
// the drain, the staging buffer, "/tmp/saneraw", numbers above 255.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/usb/usb_test_support.h"

using namespace vk::testing::usb;
using vk::usbsim::Simulator;

namespace {

// Opens and closes simulated scanners and checks the return codes, the log and what the simulated
// unit recorded. Enumeration has to come first, because it fills the serial rows that Open_device
// compares with the unit. The open handle and the staging buffer are globals shared by the calls
// under test. Close_device first reads out what the scanner still sends until it falls silent, so
// the drain tests take real seconds and check ranges of time.
std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const char *path, const std::string &text)
{
    // The temporary stream truncates the file on opening and is closed at the end of this
    // statement, so the text is in the file before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

TEST(UsbOpen, OpenAfterEnumerationClaimsTheInterface)
{
    auto &scanner = Simulator::get().add(unit(1, 2, "SN-OPEN"));
    ASSERT_EQ(enumerate(), 1);
    // These 12 bytes must be gone after the open, which the size check at the end shows.
    write_file("/tmp/saneraw", "old raw data");
    LogCapture log;
    EXPECT_EQ(Open_device(2, 0), OPEN_SUCCESS);
    EXPECT_NE(dev_handle, nullptr);
    // The claimed interface is the 0 passed as the second argument of Open_device.
    EXPECT_EQ(scanner.claimed_interfaces(), std::vector<unsigned>{0});
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Run into open_device\n", "Open device OK!\n",
                                                        "1 devices opened\n"}));
    struct stat st;
    ASSERT_EQ(::stat("/tmp/saneraw", &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST(UsbOpen, ReopenChangesNothing)
{
    auto &scanner = open_scanner(unit(1, 2, "SN-RE"));
    libusb_device_handle *first = dev_handle;
    // Written after the first open, so this text survives only if the second open leaves the file
    // alone.
    write_file("/tmp/saneraw", "kept");
    // Capture starts after the first open, so the list below holds the messages of the second one
    // alone.
    LogCapture log;
    EXPECT_EQ(Open_device(2, 0), OPEN_REOPEN);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Reopen device\n"});
    EXPECT_EQ(read_file("/tmp/saneraw"), "kept");
    EXPECT_EQ(dev_handle, first);
    EXPECT_EQ(scanner.claims(), 1);
}

TEST(UsbOpen, WithoutEnumerationTheSerialDiffers)
{
    auto &scanner = Simulator::get().add(unit(1, 2, "SN-X"));
    // Only the endpoints are set here. No enumeration has stored "SN-X" in the row for number 2,
    // so the comparison fails.
    set_endpoints();
    LogCapture log;
    EXPECT_EQ(Open_device(2, 0), OPEN_FAIL);
    EXPECT_EQ(dev_handle, nullptr);
    // The message speaks of the claim, yet claims() is 0 below: a differing serial is logged with
    // the same text as a failed claim.
    EXPECT_TRUE(log.has("libusb_claim_interface Get Device Error\n"));
    EXPECT_EQ(scanner.claims(), 0);
    // Reading the serial needs an open handle, and a refused open must close it again.
    EXPECT_TRUE(scanner.wait_closed());
}

// A unit swapped after enumeration is refused, unless it differs only past
// the 15 characters a serial row holds.
struct SwapCase {
    const char *name;
    // Serial at enumeration, of which the row keeps at most 15 characters.
    const char *enumerated;
    const char *now; // null: the unit now has no serial string
    int result;
};
// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.name; }

class UsbOpenSwapped : public ::testing::TestWithParam<SwapCase> {};

TEST_P(UsbOpenSwapped, SerialDecides)
{
    const SwapCase &c = GetParam();
    auto &scanner = Simulator::get().add(unit(1, 2, c.enumerated));
    ASSERT_EQ(enumerate(), 1);
    // The unit keeps its address and changes only its serial. Both branches must have one type,
    // hence the explicit optional next to nullopt.
    scanner.set_serial(c.now == nullptr ? std::nullopt : std::optional<std::string>(c.now));
    EXPECT_EQ(Open_device(2, 0), c.result);
    EXPECT_EQ(scanner.claimed_interfaces().size(), c.result == OPEN_SUCCESS ? 1u : 0u);
}

// In SameFirst15 the serials have 17 characters and differ only in the last. The row holds A to O,
// the first 15, so the swap goes unseen and the open succeeds.
INSTANTIATE_TEST_SUITE_P(Units, UsbOpenSwapped,
                         ::testing::Values(SwapCase{"OtherUnit", "SN-ORIGINAL", "SN-OTHER", OPEN_FAIL},
                                           SwapCase{"SerialGone", "SN-ORIGINAL", nullptr, OPEN_FAIL},
                                           SwapCase{"SameFirst15", "ABCDEFGHIJKLMNO-1", "ABCDEFGHIJKLMNO-2",
                                                    OPEN_SUCCESS}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UsbOpen, OnlyTheFirstListedScannerOpens)
{
    auto &a = Simulator::get().add(unit(1, 2, "SN-A"));
    auto &b = Simulator::get().add(unit(1, 3, "SN-B"));
    ASSERT_EQ(enumerate(), 2);
    // libusb lists one of them first; that one opens, the other does not
    // (the first listed scanner's serial differs from its row).
    const int open2 = Open_device(2, 0);
    const int open3 = Open_device(3, 0);
    // Together with the next check this means that exactly one of the two opens succeeded,
    // whichever unit libusb lists first.
    EXPECT_NE(open2, open3);
    EXPECT_TRUE(open2 == OPEN_SUCCESS || open3 == OPEN_SUCCESS);
    EXPECT_EQ(a.claims() + b.claims(), 1);
    EXPECT_EQ((open2 == OPEN_SUCCESS ? a : b).claims(), 1);
}

TEST(UsbOpen, InterfaceThatCannotBeClaimedFails)
{
    auto &scanner = Simulator::get().add(unit(1, 2, "SN-IF"));
    ASSERT_EQ(enumerate(), 1);
    LogCapture log;
    // The serial matches after enumeration, so it is the claim of interface 3 that fails.
    EXPECT_EQ(Open_device(2, 3), OPEN_FAIL);
    EXPECT_TRUE(log.has("libusb_claim_interface Get Device Error\n"));
    EXPECT_EQ(dev_handle, nullptr);
    EXPECT_TRUE(scanner.wait_closed());
}

TEST(UsbClose, DrainsReleasesAndFreesTheStagingBuffer)
{
    auto &scanner = open_scanner(unit(1, 2, "SN-CL"));
    scanner.queue_in(byte_pattern(512));
    unsigned char buf[100];
    ASSERT_EQ(Read(2, buf, sizeof buf, false, 5000), 100);
    // 512 bytes arrived and 100 were handed out, so 412 wait in the staging buffer when the close
    // begins.
    ASSERT_EQ(g_UsbBuffer.nReadSize, 412);
    scanner.queue_in(byte_pattern(700));
    scanner.queue_in(byte_pattern(300));
    // An empty packet adds nothing to the count: the drain reports 700 + 300 = 1000 bytes. The 412
    // staged bytes are not part of it either.
    scanner.queue_in({});
    LogCapture log;
    EXPECT_EQ(Close_device(2, 0), CLOSE_SUCCESS);
    const auto m = log.messages();
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(m[0], "Run into close_device\n");
    // Messages 1 to 3 go on with a handle value or an error text, so only their beginnings are
    // compared.
    EXPECT_EQ(m[1].rfind("close handle 0x", 0), 0u);
    EXPECT_EQ(m[2].rfind("handle 0x", 0), 0u);
    EXPECT_EQ(m[3].rfind("errorcode string= ", 0), 0u);
    EXPECT_EQ(m[4], "1000 bytes data unreaded!\n");
    EXPECT_EQ(m[5], "usb_release_interface return 0\n");
    EXPECT_EQ(m[6], "Run into delete_opened_list\n");
    EXPECT_EQ(m[7], "Close success\n");
    EXPECT_EQ(scanner.in_bytes_pending(), 0u);
    EXPECT_EQ(scanner.releases(), 1);
    EXPECT_TRUE(scanner.claimed_interfaces().empty());
    EXPECT_EQ(g_UsbBuffer.pImageBuffer, nullptr);
    EXPECT_EQ(g_UsbBuffer.nReadSize, 0);
    // The size outlives the buffer, so a nonzero nBufferSize does not mean that memory is
    // allocated; pImageBuffer tells that.
    EXPECT_EQ(g_UsbBuffer.nBufferSize, 1530000);
    EXPECT_TRUE(scanner.wait_closed());
    EXPECT_EQ(Close_device(2, 0), CLOSE_NOTOPEN);
}

TEST(UsbClose, DrainWithNothingPendingWaitsOneReadTimeOut)
{
    open_scanner(unit(1, 2, "SN-DR"));
    LogCapture log;
    const unsigned long start = GetTickCount();
    EXPECT_EQ(Close_device(2, 0), CLOSE_SUCCESS);
    const double took = seconds_since(start);
    // One bulk read runs into its 2 s time-out before the drain sees that nothing is left.
    EXPECT_GE(took, 1.9);
    EXPECT_LE(took, 5.0);
    EXPECT_TRUE(log.has("0 bytes data unreaded!\n"));
}

// A scanner that sends a packet every 50 ms after the host is done, for
// `packets` packets: a drain's 2 s read never runs out.
void dribble(vk::usbsim::Unit &scanner, int packets)
{
    for (int i = 0; i < packets; ++i)
        scanner.queue_in(byte_pattern(512), vk::usbsim::milliseconds(50));
}

TEST(UsbClose, DrainOfAScannerThatKeepsSendingEndsAfterTheLimit)
{
    auto &scanner = open_scanner(unit(1, 2, "SN-FL"));
    dribble(scanner, 600); // 30 s of packets
    LogCapture log;
    const unsigned long start = GetTickCount();
    EXPECT_EQ(Close_device(2, 0), CLOSE_SUCCESS);
    const double took = seconds_since(start);
    // Gaps of 50 ms never let the 2 s read time out, so only the limit of 10000 ms can end this
    // drain.
    EXPECT_GE(took, 9.8);
    EXPECT_LE(took, 13.0);
    EXPECT_EQ(log.count("WARN", "Drain stopped after 10000 ms: the scanner kept sending\n", "usb/usb_open_close.cpp"),
              1)
        << log.text();
    // About 200 of the 600 packets fit into 10 s; the others stay unread in the scanner.
    EXPECT_GT(scanner.in_bytes_pending(), 0u);
    const auto m = log.messages();
    // One message more than in a normal close: the warning comes before the "errorcode string"
    // line and moves it from index 3 to 4, and those after it by one as well.
    ASSERT_EQ(m.size(), 9u) << log.text();
    EXPECT_EQ(m[4].rfind("errorcode string= ", 0), 0u);
    EXPECT_NE(m[5].find(" bytes data unreaded!\n"), std::string::npos);
    EXPECT_EQ(m[8], "Close success\n");
}

TEST(UsbClose, DrainOfAScannerThatStopsSendingWaitsForItsSilence)
{
    auto &scanner = open_scanner(unit(1, 2, "SN-FS"));
    dribble(scanner, 20); // about 1 s of packets, then silence
    LogCapture log;
    const unsigned long start = GetTickCount();
    EXPECT_EQ(Close_device(2, 0), CLOSE_SUCCESS);
    const double took = seconds_since(start);
    // About 1 s of packets plus the 2 s of silence that end the drain make roughly 3 s.
    EXPECT_GE(took, 2.5);
    EXPECT_LE(took, 6.0);
    // All 20 packets of 512 bytes were read.
    EXPECT_TRUE(log.has("10240 bytes data unreaded!\n")) << log.text();
    EXPECT_EQ(log.count_prefix("Drain stopped"), 0) << log.text();
}

TEST(UsbClose, NeverOpenedNumberIsNotOpen)
{
    Simulator::get().add(unit(1, 2, "SN-NO"));
    LogCapture log;
    // The scanner is on the bus but was not opened, so the close stops after two messages, without
    // a drain.
    EXPECT_EQ(Close_device(2, 0), CLOSE_NOTOPEN);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Run into close_device\n", "Device not open\n"}));
}

TEST(UsbClose, OpenCloseOpenAgain)
{
    auto &scanner = open_scanner(unit(1, 2, "SN-OCO"));
    ASSERT_EQ(close_now(scanner), CLOSE_SUCCESS);
    // Waits until the simulated device has seen the close before it is opened again.
    ASSERT_TRUE(scanner.wait_closed());
    // No new enumeration is needed, as the serial row outlives the close.
    EXPECT_EQ(Open_device(2, 0), OPEN_SUCCESS);
    // claims() counts over the life of the unit, while claimed_interfaces() shows what is held
    // now.
    EXPECT_EQ(scanner.claims(), 2);
    EXPECT_EQ(scanner.claimed_interfaces(), std::vector<unsigned>{0});
    EXPECT_EQ(close_now(scanner), CLOSE_SUCCESS);
}

// A number above 255 is never open: it does not alias its low 8 bits.
TEST(UsbOpen, NumberAbove255IsNeverOpen)
{
    auto &scanner = open_scanner(unit(1, 2, "SN-256"));
    // 258 cut to 8 bits is 2, the number of the open scanner, so a call that truncated it would
    // reach that unit.
    const unsigned int alias = 256 + 2;
    LogCapture log;
    EXPECT_EQ(Open_device(alias, 0), OPEN_FAIL);
    EXPECT_EQ(Close_device(alias, 0), CLOSE_NOTOPEN);
    const unsigned char byte = 0x55;
    EXPECT_EQ(Write(alias, &byte, 1), -1);
    // With a packet waiting, a Read that aliased to number 2 would return bytes instead of -1.
    scanner.queue_in(byte_pattern(512));
    unsigned char buf[8];
    EXPECT_EQ(Read(alias, buf, sizeof buf, false, 100), -1);
    ResponseDeviceInfo record{};
    EXPECT_EQ(GetStatusFromSpecialPort(alias, &record), -1);
    // The return codes alone would not show a transfer that was sent and then reported as failed,
    // so the unit's own records are checked as well.
    EXPECT_TRUE(scanner.bulk_out().empty());
    EXPECT_EQ(scanner.bulk_in_submitted(), 0u);
    EXPECT_EQ(scanner.control_requests(0x40, 0x70).size(), 0u);
    // The real number is still open.
    EXPECT_EQ(Read(2, buf, sizeof buf, false, 1000), 8);
}
