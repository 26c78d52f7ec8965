// The UDP status query against a simulated responder: what it sends, which
// datagrams it accepts, and what the caller's record receives.
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <vector>

#include "tests/net/net_fixture.h"

using namespace vk::testing::net;

namespace {

const std::string kStatus = "net/net_status.cpp";
const std::uint32_t kOtherScanner = ipv4("10.77.0.9");

// Copies the record's raw bytes, so that a comparison covers every byte of it.
std::vector<std::uint8_t> bytes_of(const ResponseDeviceInfo &r)
{
    const auto *p = reinterpret_cast<const std::uint8_t *>(&r);
    return {p, p + sizeof r};
}

// A scanner reply together with the outcome expected of GetStatusFromSpecialPort: return value,
// record bytes and number of logged timeouts.
struct QueryCase {
    const char *name;
    std::vector<std::uint8_t> reply; // empty: no answer
    std::uint32_t from_ip;           // 0: the scanner itself
    int result;
    std::vector<std::uint8_t> record; // what the caller's record holds afterwards
    int timeouts;                     // "GetStatusFromSpecialPort timeout!" lines
    friend std::ostream &operator<<(std::ostream &os, const QueryCase &c) { return os << c.name; }
};

// The same 0xA5 fill that the tests put into the record before the call; finding it afterwards
// means that the query left the record alone.
std::vector<std::uint8_t> untouched() { return std::vector<std::uint8_t>(80, 0xA5); }

// The record expected for a short reply: 5 bytes received leave those 5 followed by 75 zeros.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes)
{
    bytes.resize(80, 0);
    return bytes;
}

// The 120 added bytes run from 0x40 to 0xB7 and make the reply longer than the 80-byte record.
std::vector<std::uint8_t> long_reply()
{
    std::vector<std::uint8_t> r = status_reply(0x01);
    for (int i = 0; i < 120; ++i)
        r.push_back(static_cast<std::uint8_t>(0x40 + i));
    return r;
}

// Needs at least 80 bytes of input; long_reply() has 120 or more.
std::vector<std::uint8_t> first80(const std::vector<std::uint8_t> &bytes)
{
    return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 80);
}

// Byte 4 is the flag: 0x20 is accepted, as the five-byte case shows, 0x21 is not.
std::vector<std::uint8_t> other_flag()
{
    std::vector<std::uint8_t> r = status_reply(0);
    r[4] = 0x21;
    return r;
}

// Bytes 8 to 11 are where the request carries its time stamp; the fixed values here show that the
// reply's stamp need not match it.
std::vector<std::uint8_t> wrong_timestamp_unknown_model()
{
    std::vector<std::uint8_t> r = status_reply(0x80, 0x20, "Another Model 9");
    r[8] = 0x12, r[9] = 0x34, r[10] = 0x56, r[11] = 0x78;
    return r;
}

class StatusQueryTest : public NetTest, public ::testing::WithParamInterface<QueryCase> {};

} // namespace

TEST_P(StatusQueryTest, AcceptsOnlyTheScannersFlaggedReply)
{
    const QueryCase &c = GetParam();
    // Needed by the OtherSender case, whose reply comes from this second address.
    ASSERT_TRUE(topo.add_address(Side::Scanner, Topology::kScannerLink, "10.77.0.9/24"));
    ScannerConfig config;
    config.udp = true;
    if (!c.reply.empty())
        config.on_datagram = reply_with(c.reply, c.from_ip);
    start(std::move(config));

    ResponseDeviceInfo record;
    std::memset(&record, 0xA5, sizeof record);
    Stopwatch clock;
    const std::uint32_t tick = static_cast<std::uint32_t>(GetTickCount());
    EXPECT_EQ(GetStatusFromSpecialPort(scanner_ip, &record), c.result);
    const double took = clock.seconds();
    EXPECT_EQ(bytes_of(record), c.record);
    // A silent scanner gives 30 timeouts. A rejected datagram uses up one of the 30 rounds, which
    // leaves 29.
    EXPECT_EQ(log->count("INFO", "GetStatusFromSpecialPort timeout!\n", kStatus), c.timeouts) << log->text();
    EXPECT_EQ(log->count("INFO", "GetStatus recvfrom OK!.\n", kStatus), c.result == 0 ? 1 : 0);
    if (c.result == 0) {
        EXPECT_LT(took, 1.0);
    } else {
        EXPECT_GE(took, 2.5);
        EXPECT_LE(took, 4.5);
    }

    // One request: 12 bytes from port 53550 to the scanner's port 53550.
    const auto dgs = sim->datagrams();
    // Still one after 30 timeouts: the query goes on waiting without sending again.
    ASSERT_EQ(dgs.size(), 1u);
    EXPECT_EQ(dgs[0].dst_ip, scanner_ip);
    EXPECT_EQ(dgs[0].src_ip, ipv4(Topology::kHostAddr));
    EXPECT_EQ(dgs[0].src_port, 53550);
    ASSERT_EQ(dgs[0].bytes.size(), 12u);
    EXPECT_EQ(std::vector<std::uint8_t>(dgs[0].bytes.begin(), dgs[0].bytes.begin() + 8),
              (std::vector<std::uint8_t>{'N', 'E', 'T', 'C', 0x10, 0, 0, 0}));
    std::uint32_t stamp = 0;
    std::memcpy(&stamp, dgs[0].bytes.data() + 8, 4);
    // Unsigned subtraction stays right when the counter wraps: tick 0xFFFFFFF0 and stamp 0x10 give
    // 32. A stamp older than tick gives a huge value and fails.
    EXPECT_LE(stamp - tick, 1000u) << "the time stamp is the low 32 bits of the tick count";
}

// FourBytes and FiveBytes mark the shortest accepted reply: the flag is at index 4, so four bytes
// do not contain it.
INSTANTIATE_TEST_SUITE_P(
    Replies, StatusQueryTest,
    ::testing::Values(QueryCase{"Accepted", status_reply(0x04), 0, 0, status_reply(0x04), 0},
                      QueryCase{"AnyTimestampAnyModel", wrong_timestamp_unknown_model(), 0, 0,
                                wrong_timestamp_unknown_model(), 0},
                      QueryCase{"FiveBytes", {'N', 'E', 'T', 'C', 0x20}, 0, 0, padded({'N', 'E', 'T', 'C', 0x20}), 0},
                      QueryCase{"FourBytes", {'N', 'E', 'T', 'C'}, 0, -1, untouched(), 29},
                      QueryCase{"Long", long_reply(), 0, 0, first80(long_reply()), 0},
                      QueryCase{"OtherSender", status_reply(0), kOtherScanner, -1, untouched(), 29},
                      QueryCase{"OtherFlag", other_flag(), 0, -1, untouched(), 29},
                      QueryCase{"Silence", {}, 0, -1, untouched(), 30}),
    [](const auto &info) { return std::string(info.param.name); });

// The holder takes the host's address and port first, so the library's own bind() fails and the
// query must return -1 without sending or touching the record.
TEST_F(NetTest, StatusQueryFailsWhenThePortIsHeld)
{
    ScannerConfig config;
    config.udp = true;
    config.on_datagram = reply_with(status_reply(0));
    start(std::move(config));
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53550);
    local.sin_addr.s_addr = ipv4(Topology::kHostAddr);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    const int fds = open_fd_count();

    ResponseDeviceInfo record;
    std::memset(&record, 0xA5, sizeof record);
    EXPECT_EQ(GetStatusFromSpecialPort(scanner_ip, &record), -1);
    EXPECT_EQ(bytes_of(record), untouched());
    // Comparing the whole list also shows that no timeout line was logged, so the query gave up
    // before waiting for a reply.
    EXPECT_EQ(log->messages(), std::vector<std::string>{"Find IPv4 bind failed,error==Address already in use\n"});
    EXPECT_EQ(log->count("INFO", "Find IPv4 bind failed,error==Address already in use\n", kStatus), 1);
    EXPECT_LE(open_fd_count(), fds); // more would be a leak; a scanner thread may close one meanwhile
    EXPECT_FALSE(sim->wait_datagrams(1, 300)) << "nothing may be sent";
    close(holder);
}
