// Opening, reopening, refusing, draining and closing connections.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>

#include "tests/net/net_fixture.h"

using namespace vk::testing::net;

namespace {

// Drives opening, closing, draining and connecting against simulated scanners and checks the
// return code, the time taken and the exact log lines. Parameter structs hold the peer's behaviour
// and the time bounds, so one test body covers several kinds of scanner. A test that measures a
// close first waits until the scanner has accepted the connection. Leaks show by comparing
// open_fd_count from before Open_device with the count after the close or failure. The order of
// messages matters too: several tests compare the end of the log, because earlier lines come from
// opening.
const std::string kOpenClose = "net/net_open_close.cpp";

class OpenCloseTest : public NetTest {};

} // namespace

TEST_F(OpenCloseTest, OpenIgnoresPortAndReopenCreatesNothing)
{
    start_tcp(nullptr);
    set_endpoint(IN, 4711); // accepted, changes nothing
    // Taken after the scanner has started, so that the difference below is the library's socket
    // alone.
    const int fds = open_fd_count();
    ASSERT_EQ(Open_device(scanner_ip, 9), OPEN_SUCCESS); // any port: 53550 is used
    ASSERT_TRUE(sim->wait_connections(1, 2000));
    EXPECT_EQ(open_fd_count(), fds + 1);
    EXPECT_EQ(log->count("INFO", "1 devices opened\n", "net/net_registry.cpp"), 1) << log->text();
    EXPECT_EQ(log->count_prefix("socketfd=="), 1);

    // The port differs from the first call, yet this is a reopen: a connection is known by its
    // address alone.
    EXPECT_EQ(Open_device(scanner_ip, 53550), OPEN_REOPEN);
    EXPECT_EQ(log->count("WARN", "Reopen device\n", kOpenClose), 1);
    EXPECT_EQ(open_fd_count(), fds + 1);
    EXPECT_EQ(log->count_prefix("2 devices opened"), 0);
    // Here the wait is meant to run out: it gives a wrong second connection 300 ms to show up.
    EXPECT_FALSE(sim->wait_connections(2, 300)) << "a reopen must not connect again";

    close_quickly(scanner_ip);
    EXPECT_LE(open_fd_count(), fds); // more would be a leak; a scanner thread may close one meanwhile
}

// One way for a connect to fail, with the time it may take. An empty info_line also demands that
// no "Connect failed" message appears.
struct FailedOpenCase {
    const char *name;
    bool drop_syn;         // false: nothing listens, the connect is reset
    double min_s, max_s;   // how long Open_device takes
    const char *info_line; // the wait's message, empty when none
    friend std::ostream &operator<<(std::ostream &os, const FailedOpenCase &c) { return os << c.name; }
};

class FailedOpenTest : public NetTest, public ::testing::WithParamInterface<FailedOpenCase> {};

TEST_P(FailedOpenTest, FailsInTimeAndLeavesNothingBehind)
{
    const FailedOpenCase &c = GetParam();
    // Left as it is, the configuration names no listening address; the scanner's address still
    // exists, so the connect is refused at once.
    ScannerConfig config;
    if (c.drop_syn)
        config.drop_syn_addresses = {scanner_ip};
    start(std::move(config));
    const int fds = open_fd_count();
    Stopwatch clock;
    EXPECT_EQ(Open_device(scanner_ip, 0), OPEN_FAIL);
    EXPECT_GE(clock.seconds(), c.min_s);
    EXPECT_LE(clock.seconds(), c.max_s);
    EXPECT_EQ(log->count("ERR ", "Error connecting to socket\n", kOpenClose), 1) << log->text();
    // Tests the first character, so the Reset case with its empty text skips this check.
    if (*c.info_line) {
        EXPECT_EQ(log->count_prefix(c.info_line), 1) << log->text();
    }
    EXPECT_EQ(log->count_prefix("Connect failed"), *c.info_line ? 1 : 0);
    EXPECT_LE(open_fd_count(), fds); // more would be a leak; a scanner thread may close one meanwhile
    // A failed open must leave no entry behind, or this close would find one and try to drain it.
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_NOTOPEN);
    EXPECT_EQ(log->count_prefix("1 devices opened"), 0);
}

// A refusal comes back at once. With the SYN dropped nothing answers, and the bounds enclose a
// connect wait of about 5 s.
INSTANTIATE_TEST_SUITE_P(Peers, FailedOpenTest,
                         ::testing::Values(FailedOpenCase{"Reset", false, 0.0, 1.0, ""},
                                           FailedOpenCase{"SynDropped", true, 4.5, 8.0, "Connect failed sd="}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(OpenCloseTest, CloseOrDrainOfAnAddressNotOpen)
{
    clear_unread_data(scanner_ip);
    // Draining an unknown address must be silent. This has to be checked before Close_device,
    // which logs two lines even for an address not open.
    EXPECT_TRUE(log->lines().empty()) << log->text();
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_NOTOPEN);
    EXPECT_EQ(log->messages(), (std::vector<std::string>{"Net: Run into close_device\n", "Device not open\n"}));
    EXPECT_EQ(log->count("WARN", "Device not open\n", kOpenClose), 1);
}

// What the scanner does once its data is out decides how the drain ends: at the end of the stream,
// or after a spell of silence.
struct DrainCase {
    const char *name;
    Then then;           // what the scanner does after its 1000 bytes
    double min_s, max_s; // how long Close_device takes
    friend std::ostream &operator<<(std::ostream &os, const DrainCase &c) { return os << c.name; }
};

class DrainTest : public NetTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainTest, CountsBytesInFlightAndEndsOnSilenceOrEnd)
{
    const DrainCase &c = GetParam();
    // 300 + 700 bytes in two chunks, so the drain has to add up its receives to report 1000.
    start_tcp(send_chunks({std::string(300, 'a'), std::string(700, 'b')}, 30, c.then));
    const int fds = open_fd_count();
    ASSERT_EQ(Open_device(scanner_ip, 0), OPEN_SUCCESS);
    ASSERT_TRUE(sim->wait_connections(1, 2000));
    // Polls for up to 300 * 10 ms = 3 s until all 1000 bytes are sent; closing sooner would mix
    // the sending time into the measured drain.
    for (int i = 0; i < 300 && sim->connections()[0].sent < 1000; ++i)
        usleep(10000);
    ASSERT_EQ(sim->connections()[0].sent, 1000u);
    Stopwatch clock;
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
    EXPECT_GE(clock.seconds(), c.min_s);
    EXPECT_LE(clock.seconds(), c.max_s);
    EXPECT_TRUE(sim->wait_finished(0, 2000));
    EXPECT_LE(open_fd_count(), fds); // more would be a leak; a scanner thread may close one meanwhile
    EXPECT_EQ(log->count("INFO", "1000 bytes data unreaded\n", kOpenClose), 1) << log->text();
    const std::vector<std::string> texts = log->messages();
    ASSERT_GE(texts.size(), 5u);
    // Only the last five messages belong to the close; those before them come from Open_device. No
    // "devices opened" line follows the removal of the only connection.
    const std::vector<std::string> tail(texts.end() - 5, texts.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Net: Run into close_device\n", "Begin clear data...\n",
                                              "1000 bytes data unreaded\n", "Run into delete_opened_list\n",
                                              "Close success\n"}));
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_NOTOPEN);
}

// The closed side ends the drain without a wait. A silent scanner holds it for about 5 s, hence
// 4.5 to 8 s.
INSTANTIATE_TEST_SUITE_P(Scanner, DrainTest,
                         ::testing::Values(DrainCase{"ClosedItsSide", Then::CloseWrite, 0.0, 1.5},
                                           DrainCase{"StaysSilent", Then::Idle, 4.5, 8.0}),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

// A scanner that keeps sending after the host is done: 4 KiB chunks as
// fast as the host takes them, for flood_ms (then FIN) or until the host
// closes (flood_ms < 0).
TcpHandler flood(int flood_ms)
{
    // The duration is captured by value because the handler runs after flood has returned.
    return [flood_ms](Connection &c) {
        const std::string chunk = text_pattern(4096);
        // Read inside the handler, so the flood time counts from the connection and not from the
        // making of the handler.
        const auto start = std::chrono::steady_clock::now();
        // Bounded by the time, and by the host closing (send fails) or the scanner stopping.
        while (flood_ms < 0 || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(flood_ms)) {
            if (!c.send(chunk))
                return;
            // Caps the endless flood at 60 s, in case a host that never closes would otherwise
            // keep this thread sending.
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60))
                return;
        }
        // The FIN lets the drain end as soon as it has read the rest, without waiting for silence.
        c.close_write();
        c.idle();
    };
}

// One flood and the outcome of the drain. kept_sending says whether the time limit, and with it
// the warning, is expected.
struct FloodCase {
    const char *name;
    int flood_ms;        // how long the scanner floods (-1: until the host closes)
    double min_s, max_s; // how long Close_device takes
    bool kept_sending;   // the drain gave up on the scanner
    friend std::ostream &operator<<(std::ostream &os, const FloodCase &c) { return os << c.name; }
};

class FloodDrainTest : public NetTest, public ::testing::WithParamInterface<FloodCase> {};

} // namespace

TEST_P(FloodDrainTest, EndsWhenTheFloodEndsOrAfterTheLimit)
{
    const FloodCase &c = GetParam();
    start_tcp(flood(c.flood_ms));
    ASSERT_EQ(Open_device(scanner_ip, 0), OPEN_SUCCESS);
    ASSERT_TRUE(sim->wait_connections(1, 2000));
    Stopwatch clock;
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
    EXPECT_GE(clock.seconds(), c.min_s);
    EXPECT_LE(clock.seconds(), c.max_s);
    const std::string warn = "Drain stopped after 10000 ms: the scanner kept sending\n";
    EXPECT_EQ(log->count("WARN", warn, kOpenClose), c.kept_sending ? 1 : 0) << log->text();
    // The lines of every drain stay, the warning before the count.
    std::vector<std::string> texts = log->messages();
    // Taking the warning out gives both cases the same last five messages, so one set of positions
    // fits them.
    texts.erase(std::remove(texts.begin(), texts.end(), warn), texts.end());
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[texts.size() - 5], "Net: Run into close_device\n");
    EXPECT_EQ(texts[texts.size() - 4], "Begin clear data...\n");
    // The amount depends on how fast the machine moves data, so only the wording is checked and,
    // next, that it is not zero.
    EXPECT_EQ(texts[texts.size() - 3].find(" bytes data unreaded\n") != std::string::npos, true) << log->text();
    EXPECT_NE(texts[texts.size() - 3], "0 bytes data unreaded\n");
    EXPECT_EQ(texts[texts.size() - 1], "Close success\n");
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_NOTOPEN);
}

// The first flood starts at the connection, a little before the clock, so a drain of its 1500 ms
// may measure 1.3 s. The endless one must run to the 10000 ms limit.
INSTANTIATE_TEST_SUITE_P(Scanner, FloodDrainTest,
                         ::testing::Values(FloodCase{"FloodsThenEnds", 1500, 1.3, 4.0, false},
                                           FloodCase{"FloodsForever", -1, 9.8, 13.0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(OpenCloseTest, ThreeScannersClosingTheMiddleOneKeepsTheOthers)
{
    // Two addresses from .3 on: together with the default .2 they give a, b and c.
    ASSERT_TRUE(topo.add_scanner_addresses("10.77.0.3", 2));
    const std::uint32_t a = ipv4("10.77.0.2"), b = ipv4("10.77.0.3"), c = ipv4("10.77.0.4");
    ScannerConfig config;
    config.tcp_addresses = {a, b, c};
    config.on_connection = [](Connection &conn) {
        conn.close_write(); // so that every drain ends at once
        conn.idle();
    };
    start(std::move(config));
    for (std::uint32_t ip : {a, b, c})
        ASSERT_EQ(Open_device(ip, 0), OPEN_SUCCESS);
    EXPECT_EQ(log->count_prefix("3 devices opened"), 1);

    ASSERT_EQ(Close_device(b, 0), CLOSE_SUCCESS);
    auto texts = log->messages();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], "Run into delete_opened_list\n");
    // Removing an entry that is not the head of the list logs how many remain: 3 - 1 = 2.
    EXPECT_EQ(texts[texts.size() - 2], "2 devices opened\n");

    const unsigned char hello[] = "hello";
    EXPECT_EQ(Write(a, hello, 5), 5);
    EXPECT_EQ(Write(c, hello, 5), 5);
    // The closed address must fail by itself, while a and c still take data over their own
    // connections.
    EXPECT_EQ(Write(b, hello, 5), -1);
    // Write returns once the kernel has the bytes; the scanner records them a little later, so
    // allow up to 200 * 10 ms = 2 s.
    for (int i = 0; i < 200 && (sim->received_by(a).size() < 5 || sim->received_by(c).size() < 5); ++i)
        usleep(10000);
    EXPECT_EQ(sim->received_by(a).size(), 5u);
    EXPECT_EQ(sim->received_by(c).size(), 5u);
    EXPECT_EQ(sim->received_by(b).size(), 0u);

    // The newest connection is the head of the list: removed without a count.
    ASSERT_EQ(Close_device(c, 0), CLOSE_SUCCESS);
    texts = log->messages();
    EXPECT_EQ(texts[texts.size() - 2], "Run into delete_opened_list\n");
    EXPECT_EQ(texts[texts.size() - 1], "Close success\n");
    close_quickly(a);
}

TEST_F(OpenCloseTest, DescriptorZeroIsNeverRegistered)
{
    start_tcp(nullptr);
    // The copy gets a number of 10 or more, which keeps it clear of the low numbers that the test
    // is about.
    const int saved_stdin = fcntl(0, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved_stdin, 0);
    // POSIX hands out the lowest free number, which is why closing standard input provokes the
    // case.
    ASSERT_EQ(close(0), 0); // the library's socket would get 0 now
    EXPECT_EQ(Open_device(scanner_ip, 0), OPEN_SUCCESS);
    EXPECT_EQ(log->count_prefix("socketfd=="), 1) << log->text();
    // One socket was registered, as the line above shows, and its number must not be 0.
    EXPECT_EQ(log->count_prefix("socketfd==0\n"), 0) << log->text();
    const unsigned char bytes[3] = {1, 2, 3};
    // The connection must also work, not just carry another number.
    EXPECT_EQ(Write(scanner_ip, bytes, 3), 3);
    EXPECT_TRUE(sim->wait_received(0, 3, 2000));
    // The simulated scanner may hold descriptor 0 now: stop it before
    // standard input comes back.
    close_quickly(scanner_ip);
    dup2(saved_stdin, 0);
    close(saved_stdin);
}

// The time-out passed to Nonb_Connect and the one it really waits, both in seconds.
struct ClampCase {
    int timeout;
    int effective;
    friend std::ostream &operator<<(std::ostream &os, const ClampCase &c) { return os << c.timeout << " s"; }
};

class ConnectClampTest : public NetTest, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(ConnectClampTest, WaitsTheClampedTime)
{
    ScannerConfig config;
    // With the SYN dropped the connect neither succeeds nor fails early, so the measured time is
    // the whole wait.
    config.drop_syn_addresses = {scanner_ip};
    start(std::move(config));
    const int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(53550);
    peer.sin_addr.s_addr = scanner_ip;
    Stopwatch clock;
    EXPECT_EQ(Nonb_Connect(sd, reinterpret_cast<sockaddr *>(&peer), sizeof peer, GetParam().timeout), -1);
    const double took = clock.seconds();
    close(sd);
    EXPECT_GE(took, GetParam().effective - 0.2);
    EXPECT_LE(took, GetParam().effective + 2.5);
    // The message must carry the time-out in use, not the one passed: 6 gives "timeout=5". The
    // error text is that of EINPROGRESS, since the connect was still pending when the wait ended.
    const std::string want = "Connect failed sd=" + std::to_string(sd) + ",timeout=" +
                             std::to_string(GetParam().effective) + ",err=" + std::strerror(EINPROGRESS) + "\n";
    EXPECT_EQ(log->count("INFO", want, "net/net_connect.cpp"), 1) << log->text();
}

// 0, -1 and 6 all become 5 s, while 3 stays as it is, so a shorter valid time-out is not raised to
// the limit.
INSTANTIATE_TEST_SUITE_P(Timeouts, ConnectClampTest,
                         ::testing::Values(ClampCase{0, 5}, ClampCase{-1, 5}, ClampCase{6, 5}, ClampCase{3, 3}),
                         [](const auto &info) {
                             // GoogleTest names allow no minus sign, so -1 becomes "minus1" and 6
                             // becomes "s6".
                             return (info.param.timeout < 0 ? std::string("minus") : std::string("s")) +
                                    std::to_string(info.param.timeout < 0 ? -info.param.timeout : info.param.timeout);
                         });

TEST_F(OpenCloseTest, NonbConnectLeavesAConnectedSocketBlocking)
{
    start_tcp(nullptr);
    const int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(53550);
    peer.sin_addr.s_addr = scanner_ip;
    EXPECT_EQ(Nonb_Connect(sd, reinterpret_cast<sockaddr *>(&peer), sizeof peer, 2), 0);
    // Nonb_Connect needs non-blocking mode for its timed wait; if it were left on, later calls on
    // the socket would fail with EAGAIN instead of waiting.
    EXPECT_EQ(fcntl(sd, F_GETFL) & O_NONBLOCK, 0);
    close(sd);
}
