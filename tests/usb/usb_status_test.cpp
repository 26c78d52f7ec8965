// Status over vendor control requests: on an open unit, with a temporary
// open by bus address, for an absent unit, and with stale replies.
#include <libusb.h>

#include "tests/usb/usb_test_support.h"

using namespace vk::testing::usb;
using vk::usbsim::Simulator;
using vk::usbsim::StatusFetch;
using vk::usbsim::StatusSend;

namespace {

ResponseDeviceInfo sample_reply()
{
    // Fields not set here stay zero, including the time stamp, which an echoing simulator replaces
    // with the one it was sent.
    ResponseDeviceInfo reply{};
    std::memcpy(&reply.NetworkID, "NETC", 4);
    reply.ResponseFlag = 0x20;
    reply.ScannerStatus = 0x11;
    reply.DeviceType = 0x22;
    reply.HighErrorCode = 0x80;
    reply.LowErrorCode = 0x33;
    std::strcpy(reply.szModelName, "QM F412TKJv");
    return reply;
}

ResponseDeviceInfo filled(std::uint8_t byte)
{
    ResponseDeviceInfo r;
    // Fills every byte, so that a write to any part of the record shows up when it is compared
    // with same().
    std::memset(&r, byte, sizeof r);
    return r;
}

bool same(const ResponseDeviceInfo &a, const ResponseDeviceInfo &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

TEST(UsbStatus, OpenUnitAnswersWithOneSendAndOneFetch)
{
    auto &scanner = open_scanner(unit(1, 2, "SN-S"));
    scanner.set_status_reply(sample_reply());
    ResponseDeviceInfo record = filled(0xEE);
    LogCapture log;
    // The two ticks around the call enclose the moment the request was built, which limits what
    // its stamp can be.
    const unsigned long before = GetTickCount();
    EXPECT_EQ(GetStatusFromSpecialPort(2, &record), 0);
    const unsigned long after = GetTickCount();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Run into GetScannerInfo\n"});

    const auto sends = scanner.control_requests(0x40, 0x70);
    const auto fetches = scanner.control_requests(0xC0, 0x71);
    ASSERT_EQ(sends.size(), 1u);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(sends[0].wValue, 0);
    EXPECT_EQ(sends[0].wIndex, 0);
    EXPECT_EQ(sends[0].wLength, 12);
    // Eight fixed bytes and the four-byte stamp; the size is asserted because the copies below
    // read all twelve.
    ASSERT_EQ(sends[0].data.size(), 12u);
    EXPECT_EQ(vk::usbsim::Bytes(sends[0].data.begin(), sends[0].data.begin() + 8),
              (vk::usbsim::Bytes{'N', 'E', 'T', 'C', 0x10, 0, 0, 0}));
    std::uint32_t stamp = 0;
    std::memcpy(&stamp, sends[0].data.data() + 8, 4);
    EXPECT_GE(stamp, static_cast<std::uint32_t>(before));
    EXPECT_LE(stamp, static_cast<std::uint32_t>(after));
    EXPECT_EQ(fetches[0].wValue, 0);
    EXPECT_EQ(fetches[0].wIndex, 0);
    EXPECT_EQ(fetches[0].wLength, 80);

    ResponseDeviceInfo expected = sample_reply();
    // The stamp is the only field that differs from the prepared reply: the device returns the one
    // it received.
    expected.dwTimestamp = stamp;
    EXPECT_TRUE(same(record, expected));
}

TEST(UsbStatus, WithoutARecordNothingIsAsked)
{
    auto &scanner = open_scanner(unit(1, 2, "SN-S"));
    EXPECT_EQ(GetStatusFromSpecialPort(2, nullptr), 1);
    EXPECT_TRUE(scanner.control_requests(0x40, 0x70).empty());
    EXPECT_TRUE(scanner.control_requests(0xC0, 0x71).empty());
}

TEST(UsbStatus, UnitNotOpenIsOpenedByItsBusAddressForTheCall)
{
    // The unit is neither enumerated nor opened beforehand; its bus address 9 is all the call has
    // to find it by.
    auto &scanner = Simulator::get().add(unit(1, 9, "SN-TMP"));
    scanner.set_status_reply(sample_reply());
    ResponseDeviceInfo record{};
    LogCapture log;
    EXPECT_EQ(GetStatusFromSpecialPort(9, &record), 0);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Run into GetScannerInfo\n",
                                                        "GetScannerInfo: Device not found, will open it now\n",
                                                        "reopen usb OK!\n", "Close usb in get stats!\n"}));
    EXPECT_EQ(log.line_of("GetScannerInfo: Device not found, will open it now\n").rfind("ERR : ", 0), 0u);
    EXPECT_EQ(record.ScannerStatus, 0x11);
    EXPECT_EQ(scanner.control_requests(0xC0, 0x71).size(), 1u);
    // Control requests to the device itself need no claimed interface, so the temporary open makes
    // no claim and leaves nothing to release.
    EXPECT_EQ(scanner.claims(), 0);
    EXPECT_TRUE(scanner.wait_closed());
}

// No scanner has the address: -1 with a record (untouched), 1 without.
TEST(UsbStatus, AbsentUnit)
{
    auto &scanner = Simulator::get().add(unit(1, 2, "SN-ABS"));
    ResponseDeviceInfo record = filled(0x5A);
    EXPECT_EQ(GetStatusFromSpecialPort(7, &record), -1);
    EXPECT_TRUE(same(record, filled(0x5A)));
    EXPECT_EQ(GetStatusFromSpecialPort(7, nullptr), 1);
    // The search for address 7 must not open the unit at address 2 even briefly.
    EXPECT_EQ(scanner.opens(), 0);
}

TEST(UsbStatus, TenStaleRepliesLeaveTheRecordUntouched)
{
    auto &scanner = open_scanner(unit(1, 2, "SN-STALE"));
    scanner.set_status_reply(sample_reply());
    scanner.set_status_behaviour(StatusSend::Accept, StatusFetch::Stale);
    ResponseDeviceInfo record = filled(0x5A);
    const unsigned long start = GetTickCount();
    // The result is 0 although no reply was accepted; only the untouched record shows it.
    EXPECT_EQ(GetStatusFromSpecialPort(2, &record), 0);
    const double took = seconds_since(start);
    EXPECT_GE(took, 4.5); // ten pauses of 500 ms
    EXPECT_LE(took, 8.0);
    EXPECT_TRUE(same(record, filled(0x5A)));
    // The retries repeat the fetch and not the send, so all ten replies are judged against the
    // same stamp.
    EXPECT_EQ(scanner.control_requests(0x40, 0x70).size(), 1u);
    EXPECT_EQ(scanner.control_requests(0xC0, 0x71).size(), 10u);
}

// The exchange itself on a handle: the fetch repeats until the time stamp
// matches; a failed send makes no fetch.
struct ExchangeCase {
    const char *name;
    StatusSend send;
    StatusFetch fetch;
    // Number of stale replies given before the behaviour in fetch applies.
    int stale_first;
    bool with_record;
    // At this level 1 means an accepted reply and 0 a failure, unlike GetStatusFromSpecialPort,
    // which returns 0 when it succeeds.
    int result;
    std::size_t fetches;
    bool accepted;
};
void PrintTo(const ExchangeCase &c, std::ostream *os) { *os << c.name; }

class UsbStatusExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(UsbStatusExchange, ResultAndFetches)
{
    const ExchangeCase &c = GetParam();
    auto &scanner = open_scanner(unit(1, 2, "SN-EX"));
    scanner.set_status_reply(sample_reply());
    scanner.set_status_behaviour(c.send, c.fetch, c.stale_first);
    ResponseDeviceInfo record = filled(0x5A);
    EXPECT_EQ(GetScannerStatusFromIOCtl(dev_handle, c.with_record ? &record : nullptr), c.result);
    EXPECT_EQ(scanner.control_requests(0xC0, 0x71).size(), c.fetches);
    if (c.with_record) {
        // 0x11 comes from the prepared reply and 0x5A from the fill, so the value tells whether
        // the record was written.
        EXPECT_EQ(record.ScannerStatus, c.accepted ? 0x11 : 0x5A);
    }
}

// Two stale replies and one match make three fetches. A stalling fetch is tried ten times before
// the call gives up. Without a record the exchange still runs and returns 1, whereas
// GetStatusFromSpecialPort sends nothing in that case.
INSTANTIATE_TEST_SUITE_P(
    Replies, UsbStatusExchange,
    ::testing::Values(ExchangeCase{"EchoAtOnce", StatusSend::Accept, StatusFetch::Echo, 0, true, 1, 1, true},
                      ExchangeCase{"NoRecord", StatusSend::Accept, StatusFetch::Echo, 0, false, 1, 1, true},
                      ExchangeCase{"TwoStaleThenEcho", StatusSend::Accept, StatusFetch::Echo, 2, true, 1, 3, true},
                      ExchangeCase{"SendStalls", StatusSend::Stall, StatusFetch::Echo, 0, true, 0, 0, false},
                      // The send runs into its 5 s time-out: no fetch follows.
                      ExchangeCase{"SendUnanswered", StatusSend::NoAnswer, StatusFetch::Echo, 0, true, 0, 0, false},
                      ExchangeCase{"FetchStalls", StatusSend::Accept, StatusFetch::Stall, 0, true, 0, 10, false}),
    [](const auto &info) { return std::string(info.param.name); });
