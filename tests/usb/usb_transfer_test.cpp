// Bulk transfer against a simulated scanner: the staging buffer, growth,
// streams, time-outs, the status check while idle, errors, Write.
#include <libusb.h>

#include "usb/usb_staging.h"
#include "tests/usb/usb_test_support.h"

using namespace vk::testing::usb;
using vk::usbsim::Bytes;
using vk::usbsim::milliseconds;
using vk::usbsim::Simulator;

namespace {

class UsbTransfer : public ::testing::Test {
protected:
    void SetUp() override { scanner_ = &open_scanner(unit(1, 2, "SN-T")); }
    vk::usbsim::Unit &scanner() { return *scanner_; }

    // Reads n bytes in one Read; the bytes read, or none on failure.
    std::optional<Bytes> read(std::size_t n, unsigned long timeout = 5000, bool status = false)
    {
        Bytes out(n);
        const int got = Read(2, out.data(), static_cast<unsigned>(n), status, timeout);
        if (got < 0)
            return std::nullopt;
        out.resize(static_cast<std::size_t>(got));
        return out;
    }

private:
    vk::usbsim::Unit *scanner_ = nullptr;
};

Bytes slice(const Bytes &b, std::size_t from, std::size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

} // namespace

// 100 bytes asked of a unit whose packets are larger than that (512) or
// smaller (64): whole packets are read, the surplus stays staged and serves
// the next Read without a bulk transfer.
class UsbTransferPacket : public ::testing::TestWithParam<int> {};

TEST_P(UsbTransferPacket, SurplusIsStagedForTheNextRead)
{
    const int packet = GetParam();
    auto &scanner = open_scanner(unit(1, 2, "SN-T", "MDL:QM F410TKJv;", static_cast<std::uint16_t>(packet)));
    ASSERT_EQ(g_UsbBuffer.nUsbMaxPacketSize, packet);
    const std::size_t reads = (100 + packet - 1) / packet;
    const std::size_t staged = reads * packet;
    const Bytes data = byte_pattern(staged);
    scanner.queue_in(data);
    LogCapture log;
    unsigned char buf[512];
    ASSERT_EQ(Read(2, buf, 100, false, 5000), 100);
    EXPECT_TRUE(std::equal(buf, buf + 100, data.begin()));
    EXPECT_EQ(g_UsbBuffer.nReadSize, static_cast<int>(staged - 100));
    EXPECT_EQ(scanner.bulk_in_submitted(), reads);
    std::vector<std::string> expected(reads, "-----------------------USB ReadData nReturn = " + std::to_string(packet) + "\r\n");
    expected.push_back("USB ReadData RequestSize=100 nReadSize=" + std::to_string(staged) + "\r\n");
    EXPECT_EQ(log.messages(), expected);
    const auto rest = static_cast<unsigned>(staged - 100);
    ASSERT_EQ(Read(2, buf, rest, false, 5000), static_cast<int>(rest));
    EXPECT_TRUE(std::equal(buf, buf + rest, data.begin() + 100));
    EXPECT_EQ(scanner.bulk_in_submitted(), reads);
    EXPECT_EQ(g_UsbBuffer.nReadSize, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UsbTransferPacket, ::testing::Values(512, 64));

TEST_F(UsbTransfer, ZeroByteRequestMakesNoBulkRead)
{
    EXPECT_EQ(read(0), Bytes{});
    EXPECT_NE(g_UsbBuffer.pImageBuffer, nullptr);
    EXPECT_EQ(scanner().bulk_in_submitted(), 0u);
}

TEST_F(UsbTransfer, LargeRequestGrowsTheBufferAndKeepsStagedBytes)
{
    const Bytes first = byte_pattern(512, 1);
    const std::size_t big = 1600000;
    const Bytes rest = byte_pattern(big, 2);
    scanner().queue_in(first);
    ASSERT_EQ(read(100), slice(first, 0, 100));
    scanner().queue_in(rest);
    const auto got = read(big);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), big);
    EXPECT_TRUE(std::equal(first.begin() + 100, first.end(), got->begin()));
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + static_cast<long>(big - 412), got->begin() + 412));
    EXPECT_EQ(g_UsbBuffer.nBufferSize, static_cast<int>(big));
    EXPECT_GE(vk::usb::staging_allocated(), big + 512);
    EXPECT_EQ(g_UsbBuffer.nReadSize, 412);
    // The larger capacity stays.
    ASSERT_TRUE(read(10).has_value());
    EXPECT_EQ(g_UsbBuffer.nBufferSize, static_cast<int>(big));
}

TEST_F(UsbTransfer, StreamReadInOddSizesIsByteExact)
{
    const std::size_t total = 2u << 20;
    const Bytes stream = byte_pattern(total, 7);
    // The scanner sends in pieces of various sizes, some after a pause.
    std::size_t queued = 0;
    const std::size_t pieces[] = {4096, 100000, 777, 65536, 512, 300001};
    for (int i = 0; queued < total; ++i) {
        const std::size_t n = std::min(pieces[i % 6], total - queued);
        scanner().queue_in(slice(stream, queued, n), milliseconds(i % 5 == 0 ? 3 : 0));
        queued += n;
    }
    const std::size_t sizes[] = {1, 511, 513, 4099, 65537, 100003, 12};
    Bytes got;
    for (int i = 0; got.size() < total; ++i) {
        const std::size_t n = std::min(sizes[i % 7], total - got.size());
        const auto part = read(n);
        ASSERT_TRUE(part.has_value()) << "read " << i;
        ASSERT_EQ(part->size(), n);
        got.insert(got.end(), part->begin(), part->end());
    }
    EXPECT_TRUE(got == stream);
}

TEST_F(UsbTransfer, NoProgressForLongerThanTheTimeOutFails)
{
    const Bytes packet = byte_pattern(512);
    scanner().queue_in(packet);
    ASSERT_TRUE(read(100).has_value());
    LogCapture log;
    const unsigned long start = GetTickCount();
    EXPECT_EQ(read(1000, 500), std::nullopt);
    const double took = seconds_since(start);
    EXPECT_GE(took, 1.9); // the first bulk read runs into its 2 s time-out
    EXPECT_LE(took, 5.0);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Get data from USB total time timeout\n"});
    EXPECT_EQ(g_UsbBuffer.nReadSize, 412);
    // The staged bytes are served later.
    EXPECT_EQ(read(412), slice(packet, 100, 412));
}

// With bIOCtrl, each idle slice asks for the status: the error bit ends
// the wait, other bits do not.
struct StatusCase {
    const char *name;
    std::uint8_t high_error;
    bool fails;
};
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class UsbTransferStatus : public UsbTransfer, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(UsbTransferStatus, ErrorBitEndsTheWait)
{
    const StatusCase &c = GetParam();
    ResponseDeviceInfo reply{};
    reply.ResponseFlag = 0x20;
    reply.HighErrorCode = c.high_error;
    scanner().set_status_reply(reply);
    const Bytes data = byte_pattern(64);
    scanner().queue_in(data, milliseconds(2500));
    const unsigned long start = GetTickCount();
    const auto got = read(64, 10000, true);
    const double took = seconds_since(start);
    EXPECT_EQ(scanner().control_requests(0x40, 0x70).size(), 1u);
    if (c.fails) {
        EXPECT_EQ(got, std::nullopt);
        EXPECT_GE(took, 1.9);
        EXPECT_LE(took, 4.0);
    } else {
        EXPECT_EQ(got, data);
        EXPECT_GE(took, 2.4);
        EXPECT_LE(took, 6.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Bits, UsbTransferStatus,
                         ::testing::Values(StatusCase{"Bit4", 0x04, true}, StatusCase{"AllBits", 0xFF, true},
                                           StatusCase{"OtherBits", 0x83, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A stall or a vanished unit ends the Read; bytes staged before stay. So
// does a trickle that only ever delivers in bulk reads that time out: their
// bytes are staged, but only a completed bulk read restarts the progress
// clock, so the Read ends once its time-out has passed since the last one.
enum class ReadFault { Stall, Vanish, Trickle };
struct FaultCase {
    const char *name;
    ReadFault fault;
    unsigned long timeout_ms;
    double max_seconds;
    int staged; // after the failed Read
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class UsbTransferFault : public UsbTransfer, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UsbTransferFault, ReadFailsAndKeepsStagedBytes)
{
    const FaultCase &c = GetParam();
    const Bytes data = byte_pattern(700);
    scanner().queue_in(data);
    if (c.fault == ReadFault::Vanish) {
        scanner().queue_vanish(milliseconds(20));
    } else if (c.fault == ReadFault::Stall) {
        scanner().queue_stall(milliseconds(20));
    } else {
        // 10 bytes per 2 s bulk-read time-out, three times; a Read that
        // took them for progress would only end 2 s after the last.
        for (int i = 0; i < 3; ++i)
            scanner().queue_partial(Bytes(10, static_cast<std::uint8_t>(0xA0 + i)));
    }
    LogCapture log;
    const unsigned long start = GetTickCount();
    EXPECT_EQ(read(4096, c.timeout_ms), std::nullopt);
    EXPECT_LE(seconds_since(start), c.max_seconds);
    EXPECT_EQ(g_UsbBuffer.nReadSize, c.staged);
    ASSERT_NE(g_UsbBuffer.pImageBuffer, nullptr);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), g_UsbBuffer.pImageBuffer));
    if (c.fault == ReadFault::Trickle) {
        EXPECT_EQ(log.count("Get data from USB total time timeout\n"), 1) << log.text();
        EXPECT_EQ(g_UsbBuffer.pImageBuffer[700], 0xA0) << "the timed-out read's bytes were not staged";
    }
    if (c.fault == ReadFault::Vanish) {
        EXPECT_EQ(read(800), std::nullopt);
        EXPECT_EQ(g_UsbBuffer.nReadSize, 700);
    }
    EXPECT_EQ(read(700), data);
}

INSTANTIATE_TEST_SUITE_P(Faults, UsbTransferFault,
                         ::testing::Values(FaultCase{"Stall", ReadFault::Stall, 5000, 1.5, 700},
                                           FaultCase{"Vanished", ReadFault::Vanish, 5000, 1.5, 700},
                                           // The 700 bytes complete a read at once; the first
                                           // trickle read times out 2 s later, past the 1 s.
                                           FaultCase{"TrickleInTimedOutReads", ReadFault::Trickle, 1000, 3.5, 710}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbTransfer, WriteSendsEveryByte)
{
    const Bytes command = byte_pattern(100000, 3);
    EXPECT_EQ(Write(2, command.data(), static_cast<unsigned>(command.size())), 100000);
    EXPECT_TRUE(scanner().bulk_out() == command);
    EXPECT_EQ(Write(2, command.data(), 0), 0);
    EXPECT_EQ(scanner().bulk_out().size(), command.size());
}

// A unit that takes part of each transfer gets the rest in later ones; one
// that completes transfers without taking a byte ends the Write with the
// count so far instead of keeping it asking forever.
TEST_F(UsbTransfer, WriteCarriesOnAfterShortTransfersAndStopsWhenNothingIsTaken)
{
    const Bytes command = byte_pattern(1000, 5);
    scanner().limit_bulk_out(300);
    EXPECT_EQ(Write(2, command.data(), static_cast<unsigned>(command.size())), 1000);
    EXPECT_TRUE(scanner().bulk_out() == command);

    scanner().limit_bulk_out(0);
    EXPECT_EQ(Write(2, command.data(), static_cast<unsigned>(command.size())), 0);
    EXPECT_EQ(scanner().bulk_out().size(), command.size());

    // The third transfer fails after taking 100 of its bytes: the Write
    // returns the 600 sent before it, without the failing one's count.
    scanner().limit_bulk_out(300);
    scanner().fail_bulk_out(2, 100);
    LogCapture log;
    EXPECT_EQ(Write(2, command.data(), static_cast<unsigned>(command.size())), 600);
    EXPECT_EQ(log.count("usb_bulk_write return : " + std::to_string(LIBUSB_ERROR_PIPE) + "\n"), 1) << log.text();
    EXPECT_EQ(scanner().bulk_out().size(), command.size() + 700);
}

// A command written to the unit is answered by bulk-IN data, as a
// simulator in front of the library does.
TEST_F(UsbTransfer, CommandIsAnsweredThroughTheBulkOutHandler)
{
    scanner().on_bulk_out([](vk::usbsim::Unit &unit, const Bytes &command) {
        Bytes answer(command.rbegin(), command.rend());
        unit.queue_in(answer, milliseconds(5));
    });
    const Bytes command = {'S', 'C', 'A', 'N', 1, 2, 3};
    ASSERT_EQ(Write(2, command.data(), static_cast<unsigned>(command.size())), 7);
    EXPECT_EQ(read(7), Bytes(command.rbegin(), command.rend()));
}

TEST_F(UsbTransfer, WriteToANumberNotOpenFails)
{
    LogCapture log;
    const unsigned char byte = 1;
    EXPECT_EQ(Write(3, &byte, 1), -1);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"write: Device not found\n"});
    EXPECT_TRUE(scanner().bulk_out().empty());
}

TEST_F(UsbTransfer, WriteToAVanishedUnitReportsTheError)
{
    scanner().queue_vanish();
    ASSERT_EQ(read(1), std::nullopt); // the unit is gone
    LogCapture log;
    const unsigned char byte = 1;
    EXPECT_EQ(Write(2, &byte, 1), 0);
    const auto m = log.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "usb_bulk_write return : " + std::to_string(LIBUSB_ERROR_NO_DEVICE) + "\n");
    EXPECT_EQ(m[1].rfind("status:", 0), 0u);
}

TEST_F(UsbTransfer, ReadNeedingDataFromANumberNotOpenFails)
{
    scanner().queue_in(byte_pattern(512));
    ASSERT_TRUE(read(12).has_value());
    unsigned char buf[600];
    // Staged bytes are served whatever the number; more need the device.
    EXPECT_EQ(Read(3, buf, 500, false, 1000), 500);
    LogCapture log;
    EXPECT_EQ(Read(3, buf, 1, false, 1000), -1);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(UsbTransfer, EndpointFlagOutOfRangeIsRefused)
{
    LogCapture log;
    set_endpoint(static_cast<SET_ENDPOINT_FLAG>(2), 0x05);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"flg: 2 is invalid.\n"});
    // The endpoints are unchanged: reading still works.
    scanner().queue_in(byte_pattern(16));
    EXPECT_EQ(read(16), byte_pattern(16));
}

TEST_F(UsbTransfer, TotalSizeIsOnlyLogged)
{
    LogCapture log;
    USB_SetDataTotalSize(123456789012L);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"set usb total size==123456789012\n"});
}

TEST(UsbTransferPacketSize, NoUsablePacketSizeFailsWithoutABulkRead)
{
    auto &scanner = Simulator::get().add(unit(1, 2, "SN-P"));
    set_endpoint(OUT, 0x02);
    set_endpoint(IN, 0x83); // not an endpoint of the unit
    Devices list{};
    ASSERT_EQ(Find_available_devices(&list), 1);
    ASSERT_LT(g_UsbBuffer.nUsbMaxPacketSize, 0);
    ASSERT_EQ(Open_device(2, 0), OPEN_SUCCESS);
    scanner.queue_in(byte_pattern(64));
    LogCapture log;
    unsigned char buf[10];
    EXPECT_EQ(Read(2, buf, sizeof buf, false, 1000), -1);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.line_of(log.messages()[0]).rfind("ERR : ", 0), 0u);
    EXPECT_EQ(scanner.bulk_in_submitted(), 0u);
}
