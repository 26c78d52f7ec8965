// Read and Write over an open connection: byte counts, time-outs, status
// checks while idle, closed and reset peers, high descriptor numbers.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <vector>

#include "tests/net/net_fixture.h"

using namespace vk::testing::net;

namespace {

// Drives the library's Read, Write and device calls over a TCP connection to a simulated scanner
// whose behaviour each test supplies as a connection handler. A test checks three views of one
// call: the return value with the bytes, the elapsed time, and what the log and the simulator
// recorded. open_scanner starts the simulator before opening the device, since the open needs a
// listener, and then waits for the connection. WriteBudgetTest sets up its own ScannerConfig
// instead, because it also limits the receive buffer.
class TransferTest : public NetTest {
protected:
    void open_scanner(TcpHandler handler, bool udp = false, UdpHandler on_datagram = nullptr)
    {
        ScannerConfig config;
        config.tcp_addresses = {scanner_ip};
        config.on_connection = std::move(handler);
        config.udp = udp;
        config.on_datagram = std::move(on_datagram);
        start(std::move(config));
        ASSERT_EQ(Open_device(scanner_ip, 0), OPEN_SUCCESS);
        // The kernel can complete a connect before the simulator has accepted it, so tests that
        // look at connection 0 need this wait.
        ASSERT_TRUE(sim->wait_connections(1, 2000));
    }
};

double process_cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

} // namespace

TEST_F(TransferTest, NotOpenAndZeroSizes)
{
    unsigned char buf[16] = {};
    EXPECT_EQ(Read(scanner_ip, buf, sizeof buf, false, 1000), -1);
    EXPECT_EQ(Write(scanner_ip, buf, sizeof buf), -1);
    EXPECT_EQ(log->count("ERR ", "read: Device not found or cancel!\n", "net/net_transfer.cpp"), 1) << log->text();
    EXPECT_EQ(log->count("ERR ", "write: Device not found\n", "net/net_transfer.cpp"), 1);

    open_scanner(send_chunks({"WAITING"}, 0, Then::Idle));
    Stopwatch clock;
    EXPECT_EQ(Read(scanner_ip, buf, 0, true, 60000), 0);
    EXPECT_EQ(Write(scanner_ip, buf, 0), 0);
    EXPECT_LT(clock.seconds(), 0.5);
    // A time-out of 0 is only exceeded once time has passed: bytes that
    // are already waiting are returned. (The 7 bytes came in one segment,
    // so the rest waits once the first has arrived.)
    ASSERT_EQ(Read(scanner_ip, buf, 1, false, 5000), 1);
    EXPECT_EQ(Read(scanner_ip, buf + 1, 6, false, 0), 6) << log->text();
    EXPECT_EQ(std::memcmp(buf, "WAITING", 7), 0);
    close_quickly(scanner_ip);
}

TEST_F(TransferTest, ReadAndWriteAreByteExactAcrossChunks)
{
    const std::string data = text_pattern(900);
    // Chunks of 1, 299, 100 and 500 bytes. The first Read ends 50 bytes into the third chunk (300
    // + 50), so the second has to pick up the other 50 and then the last 500.
    open_scanner(send_chunks({data.substr(0, 1), data.substr(1, 299), data.substr(300, 100), data.substr(400)}, 40,
                             Then::Idle));
    std::vector<unsigned char> buf(1000, 0xEE);
    EXPECT_EQ(Read(scanner_ip, buf.data(), 350, false, 5000), 350);
    EXPECT_EQ(Read(scanner_ip, buf.data() + 350, 550, false, 5000), 550);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 900), data);
    EXPECT_EQ(buf[900], 0xEE) << "Read wrote past its request";

    const std::string command = text_pattern(300000, 7);
    EXPECT_EQ(Write(scanner_ip, reinterpret_cast<const unsigned char *>(command.data()),
                    static_cast<unsigned>(command.size())),
              static_cast<int>(command.size()));
    ASSERT_TRUE(sim->wait_received(0, command.size(), 5000));
    const auto got = sim->connections()[0].received;
    EXPECT_EQ(std::string(got.begin(), got.end()), command);
    close_quickly(scanner_ip);
}

TEST_F(TransferTest, SilenceAfterPartOfTheDataTimesOutKeepingTheBytes)
{
    const std::string data = text_pattern(400);
    open_scanner(send_chunks({data}, 0, Then::Idle));
    ASSERT_TRUE(sim->wait_connections(1, 2000));
    std::vector<unsigned char> buf(900, 0);
    Stopwatch clock;
    // Only 400 of 900 bytes ever arrive, so the result is -1 although those 400 are in the buffer.
    // With 2 s slices the 5 s limit is noticed at about 6 s, hence the upper bound of 7.5 s.
    EXPECT_EQ(Read(scanner_ip, buf.data(), 900, false, 5000), -1);
    EXPECT_GE(clock.seconds(), 5.0);
    EXPECT_LE(clock.seconds(), 7.5);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 400), data);
    EXPECT_EQ(log->count("INFO", "Get data from tcp total time timeout\n", "net/net_transfer.cpp"), 1) << log->text();
    EXPECT_EQ(sim->datagrams().size(), 0u) << "no status query without bUDP";
    close_quickly(scanner_ip);
}

struct StatusCase {
    std::uint8_t high_error;
    bool ends; // the error bit ends the wait after the first idle slice
    friend std::ostream &operator<<(std::ostream &os, const StatusCase &c)
    {
        return os << "HighErrorCode " << static_cast<int>(c.high_error);
    }
};

class ReadStatusTest : public TransferTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ReadStatusTest, ErrorBitEndsTheWaitOtherBitsDoNot)
{
    // Without a connection handler no TCP data comes, so the Read is idle from the start and each
    // answer to its queries carries the byte under test.
    open_scanner(nullptr, true, reply_with(status_reply(GetParam().high_error)));
    unsigned char buf[100];
    Stopwatch clock;
    EXPECT_EQ(Read(scanner_ip, buf, sizeof buf, true, 3000), -1);
    const double took = clock.seconds();
    const int total_timeouts = log->count("INFO", "Get data from tcp total time timeout\n");
    EXPECT_GE(log->count_prefix("Get data from tcp timeout ="), 1) << log->text();
    if (GetParam().ends) {
        // One 2 s slice, one query, then the end: staying below 3.9 s rules out a second slice,
        // which would finish at 4 s.
        EXPECT_GE(took, 1.9);
        EXPECT_LE(took, 3.9);
        EXPECT_EQ(total_timeouts, 0);
        EXPECT_EQ(sim->datagrams().size(), 1u);
    } else {
        // The first slice ends at 2 s, inside the 3 s limit; the second ends at 4 s, past it. By
        // then two queries have gone out.
        EXPECT_GE(took, 3.0);
        EXPECT_LE(took, 7.5);
        EXPECT_EQ(total_timeouts, 1);
        EXPECT_GE(sim->datagrams().size(), 2u);
    }
    close_quickly(scanner_ip);
}

// 0x04, 0x05 and 0xFF have bit 0x04 set and end the wait; 0x03 and 0x80 lack it. The test names
// use the decimal value, so 0xFF gives x255.
INSTANTIATE_TEST_SUITE_P(Replies, ReadStatusTest,
                         ::testing::Values(StatusCase{0x04, true}, StatusCase{0x05, true}, StatusCase{0xFF, true},
                                           StatusCase{0x03, false}, StatusCase{0x80, false}),
                         [](const auto &info) { return "x" + std::to_string(info.param.high_error); });

// Each idle pass is a 2 s slice and an unanswered query of 3 s. The 20 s
// bound is measured once the query is over: the fourth query ends just past
// 20 s and ends the Read (measured before the query, a fifth would follow).
TEST_F(TransferTest, NoStatusAnswerForTwentySecondsEndsTheWait)
{
    open_scanner(nullptr, true, nullptr); // the responder records and never answers
    unsigned char buf[100];
    Stopwatch clock;
    EXPECT_EQ(Read(scanner_ip, buf, sizeof buf, true, 60000), -1);
    // Four passes of 5 s make 20 s. A fifth would end at 25 s, beyond the upper bound, and the 60
    // s given to Read is too long to be what ended it.
    EXPECT_GE(clock.seconds(), 19.9);
    EXPECT_LE(clock.seconds(), 24.0);
    EXPECT_EQ(log->count("INFO", "Get data from tcp total time timeout\n"), 0);
    const int queries = log->count_prefix("Get data from tcp timeout =");
    EXPECT_EQ(queries, 4);
    EXPECT_EQ(sim->datagrams().size(), static_cast<std::size_t>(queries));
    close_quickly(scanner_ip);
}

TEST_F(TransferTest, ReadAfterTheScannerClosedKeepsItsTimeoutWithoutSpinning)
{
    open_scanner(send_chunks({"0123456789"}, 0, Then::CloseWrite));
    // The end of the stream makes the socket permanently readable with receives of 0 bytes.
    // Waiting for it first means Read meets that state for nearly its whole 3 s.
    ASSERT_TRUE(sim->wait_sending_ended(0, 2000));
    unsigned char buf[100] = {};
    const double cpu_before = process_cpu_seconds();
    Stopwatch clock;
    EXPECT_EQ(Read(scanner_ip, buf, sizeof buf, false, 3000), -1);
    const double took = clock.seconds();
    const double cpu = process_cpu_seconds() - cpu_before;
    EXPECT_GE(took, 3.0);
    EXPECT_LE(took, 5.5);
    EXPECT_EQ(std::memcmp(buf, "0123456789", 10), 0);
    EXPECT_EQ(log->count("INFO", "Get data from tcp total time timeout\n"), 1);
    // One receive per 2 s slice at most: passes at 0 s and 2 s.
    const int empty = log->count("INFO", "recv return 0\n", "net/net_transfer.cpp");
    EXPECT_GE(empty, 1) << log->text();
    EXPECT_LE(empty, 3) << log->text();
    EXPECT_EQ(log->count_prefix("the error is ="), empty);
    EXPECT_LT(cpu, 0.5) << "Read burnt CPU while the connection was closed";
    close_quickly(scanner_ip);
}

struct SlowTakerCase {
    const char *name;
    int trickle_bytes; // taken every 300 ms; 0: the scanner takes nothing
    friend std::ostream &operator<<(std::ostream &os, const SlowTakerCase &c) { return os << c.name; }
};

// The trickling scanner makes room again and again, so single waits stay short. Write must still
// give up, which shows that the 5 s are the sum of its waits and do not start afresh with
// progress.
class WriteBudgetTest : public TransferTest, public ::testing::WithParamInterface<SlowTakerCase> {};

TEST_P(WriteBudgetTest, GivesUpWhenItsWaitsAddUpToFiveSeconds)
{
    // Small host send buffers, so that a slow scanner wakes the writer often.
    ASSERT_TRUE(topo.set_sysctl(Side::Host, "net/ipv4/tcp_wmem", "4096 16384 65536")) << topo.error();
    const int trickle = GetParam().trickle_bytes;
    ScannerConfig config;
    config.tcp_addresses = {scanner_ip};
    config.receive_buffer = 16384;
    config.on_connection = [trickle](Connection &c) {
        // With reading off, bytes leave the receive buffer only through take, so the handler alone
        // sets the pace.
        c.set_reading(false);
        for (int i = 0; i < 100 && !c.stopping() && !c.peer_closed(); ++i) {
            c.pause(300);
            if (trickle > 0)
                c.take(static_cast<std::size_t>(trickle));
        }
    };
    start(std::move(config));
    ASSERT_EQ(Open_device(scanner_ip, 0), OPEN_SUCCESS);
    // 64 MiB cannot get through: at 8192 bytes every 300 ms the scanner takes about 220 KB in 8 s.
    const std::string big = text_pattern(64 << 20);
    Stopwatch clock;
    EXPECT_EQ(Write(scanner_ip, reinterpret_cast<const unsigned char *>(big.data()), static_cast<unsigned>(big.size())),
              -1);
    EXPECT_GE(clock.seconds(), 4.5);
    EXPECT_LE(clock.seconds(), 8.0);
    EXPECT_EQ(log->count("ERR ", "Write timeout or error happend.\n", "net/net_transfer.cpp"), 1) << log->text();
    if (trickle > 0) {
        EXPECT_GT(sim->connections()[0].received.size(), 5u * static_cast<std::size_t>(trickle));
    }
    close_quickly(scanner_ip);
}

INSTANTIATE_TEST_SUITE_P(Scanners, WriteBudgetTest,
                         ::testing::Values(SlowTakerCase{"TakesNothing", 0}, SlowTakerCase{"Trickles", 8192}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TransferTest, WriteToAResetConnectionFailsWithoutSigpipe)
{
    // The default action of SIGPIPE kills the process, so a send that raised it would end the
    // whole test run.
    std::signal(SIGPIPE, SIG_DFL);
    open_scanner([](Connection &c) { c.reset(); });
    ASSERT_TRUE(sim->wait_sending_ended(0, 2000));
    const unsigned char bytes[1000] = {};
    // The first send uses up the pending reset error; after that the socket counts as closed for
    // writing and the second send reports EPIPE.
    EXPECT_EQ(Write(scanner_ip, bytes, sizeof bytes), -1);
    EXPECT_EQ(Write(scanner_ip, bytes, sizeof bytes), -1); // EPIPE now: would be SIGPIPE
    EXPECT_EQ(log->count("INFO", "read return -1\n", "net/net_transfer.cpp"), 2) << log->text();
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
}

// select can only watch descriptors below FD_SETSIZE, 1024 with glibc. Here the library's sockets
// are pushed above that, and open, Read, Write, the status query and Nonb_Connect must all still
// work.
TEST_F(TransferTest, DescriptorsAbove1024Work)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 4096) {
        // A soft limit may be raised up to the hard limit without privileges. A hard limit of 1024
        // would leave 1024, and the check below then stops the test.
        lim.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    ASSERT_GE(lim.rlim_cur, 2048u);
    // Occupy every descriptor up to 1100, so that the library's get higher.
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<int> fillers;
    // F_GETFD fails on a free number, so only free ones are filled and recorded; descriptors
    // already in use stay untouched, here and in the clean-up.
    for (int fd = 0; fd <= 1100; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && dup2(null_fd, fd) == fd)
            fillers.push_back(fd);

    const std::string data = text_pattern(5000);
    open_scanner(send_chunks({data}, 0, Then::Idle), true, reply_with(status_reply(0)));
    EXPECT_EQ(log->count_prefix("socketfd==1"), 1) << log->text(); // 11xx
    std::vector<unsigned char> buf(data.size());
    EXPECT_EQ(Read(scanner_ip, buf.data(), static_cast<unsigned>(buf.size()), true, 5000),
              static_cast<int>(data.size()));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), data);
    EXPECT_EQ(Write(scanner_ip, buf.data(), 100), 100);
    ResponseDeviceInfo info{};
    EXPECT_EQ(GetStatusFromSpecialPort(scanner_ip, &info), 0);

    const int low = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int sd = fcntl(low, F_DUPFD_CLOEXEC, 3000);
    close(low);
    ASSERT_GE(sd, 3000);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(53550);
    peer.sin_addr.s_addr = scanner_ip;
    EXPECT_EQ(Nonb_Connect(sd, reinterpret_cast<sockaddr *>(&peer), sizeof peer, 2), 0);
    close(sd);

    close_quickly(scanner_ip);
    for (int fd : fillers)
        close(fd);
    close(null_fd);
}
