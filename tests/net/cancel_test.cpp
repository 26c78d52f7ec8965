// CancelDevice from another thread against a waiting or receiving Read, and
// before a Read.
#include <algorithm>
#include <thread>
#include <vector>

#include "tests/net/net_fixture.h"

using namespace vk::testing::net;

namespace {

// Checks that CancelDevice ends a waiting or receiving Read, or the drain inside Close_device,
// soon enough and with the right result. Each test connects to a simulated scanner through
// open_scanner, cancels either from a second thread after a delay or before the call, and times
// the library call on its own thread. The time bounds tell a cancel from a call that merely ran
// into its own time-out. The cancel request lives in the global g_bCancel, so TearDown clears it
// before the next test.
class CancelTest : public NetTest {
protected:
    void open_scanner(TcpHandler handler)
    {
        start_tcp(std::move(handler));
        ASSERT_EQ(Open_device(scanner_ip, 0), OPEN_SUCCESS);
        // Waits for the scanner's side of the connection, so that a test's delays start with the
        // handler's connection in place.
        ASSERT_TRUE(sim->wait_connections(1, 2000));
    }
    void TearDown() override
    {
        // A cancel that no call acted on stays pending and would stop the first Read or drain of
        // the next test.
        g_bCancel = false;
        NetTest::TearDown();
    }
};

// Sends 100-byte chunks every 20 ms for up to 10 s.
void stream_slowly(Connection &c)
{
    const std::string chunk = text_pattern(100);
    // 500 chunks at 20 ms make the 10 s; a failed send, as after the host closes, ends the loop
    // sooner.
    for (int i = 0; i < 500 && c.send(chunk); ++i)
        c.pause(20);
    c.idle();
}

} // namespace

TEST_F(CancelTest, CancelWhileIdleEndsReadAtTheEndOfTheSlice)
{
    open_scanner(nullptr);
    std::vector<unsigned char> buf(100);
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CancelDevice();
    });
    Stopwatch clock;
    const int got = Read(scanner_ip, buf.data(), 100, false, 10000);
    const double took = clock.seconds();
    canceller.join();
    EXPECT_EQ(got, 0);
    // The cancel comes at 0.3 s, but a Read without data looks at it only when its 2 s slice ends.
    // The upper bound stays far below the 10 s time-out.
    EXPECT_GE(took, 1.9);
    EXPECT_LE(took, 3.0);
    EXPECT_FALSE(g_bCancel.load());
    close_quickly(scanner_ip);
}

TEST_F(CancelTest, CancelWhileDataFlowsEndsReadAfterTheNextChunk)
{
    open_scanner(stream_slowly);
    // Bytes the Read never wrote keep this value: the result must count
    // every byte placed, not only those of the last receive.
    constexpr unsigned char kUntouched = 0x5a;
    // 1 MiB cannot fill up: the scanner sends at most 500 * 100 = 50,000 bytes, so a full buffer
    // never ends this Read.
    std::vector<unsigned char> buf(1 << 20, kUntouched);
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CancelDevice();
    });
    Stopwatch clock;
    const int got = Read(scanner_ip, buf.data(), static_cast<unsigned>(buf.size()), false, 10000);
    const double took = clock.seconds();
    canceller.join();
    // About 15 chunks of 100 bytes have come by the cancel at 300 ms.
    EXPECT_GE(got, 1000);
    // 100 chunks would take 2 s to send, so reaching this count means the cancel at 300 ms was
    // missed.
    EXPECT_LT(got, 100 * 100);
    ASSERT_GT(got, 0);
    const auto after = buf.begin() + got;
    EXPECT_TRUE(std::all_of(after, after + 200, [&](unsigned char b) { return b == kUntouched; }))
        << "Read returned " << got << " but placed bytes after them";
    EXPECT_GE(took, 0.25);
    EXPECT_LE(took, 1.5);
    EXPECT_FALSE(g_bCancel.load());
    // Each chunk starts the pattern anew, so every block of 100 must equal the same text. A
    // partial tail is skipped: with 1550 bytes the last block checked starts at 1400.
    for (int i = 0; i + 100 <= got; i += 100)
        ASSERT_EQ(std::string(buf.begin() + i, buf.begin() + i + 100), text_pattern(100)) << "at " << i;
    close_quickly(scanner_ip);
}

TEST_F(CancelTest, CancelBeforeReadStopsItAfterItsFirstChunk)
{
    open_scanner(send_chunks({text_pattern(100)}, 0, Then::Idle));
    CancelDevice();
    std::vector<unsigned char> buf(1000);
    Stopwatch clock;
    // Read does not drop a cancel made before it started: it returns the first 100 bytes, although
    // 1000 were asked for and 10 s allowed.
    EXPECT_EQ(Read(scanner_ip, buf.data(), 1000, false, 10000), 100);
    EXPECT_LT(clock.seconds(), 1.0);
    EXPECT_FALSE(g_bCancel.load());
    close_quickly(scanner_ip);
}

TEST_F(CancelTest, CancelBeforeReadStopsItAtItsFirstIdleSlice)
{
    open_scanner(nullptr);
    CancelDevice();
    std::vector<unsigned char> buf(100);
    Stopwatch clock;
    EXPECT_EQ(Read(scanner_ip, buf.data(), 100, true, 10000), 0);
    EXPECT_GE(clock.seconds(), 1.9);
    EXPECT_LE(clock.seconds(), 3.0);
    EXPECT_FALSE(g_bCancel.load());
    EXPECT_EQ(log->count_prefix("Get data from tcp timeout ="), 0) << "the cancel comes before any status query";
    close_quickly(scanner_ip);
}

// How the scanner ends its side after a partial image. The stream operator lets GoogleTest print
// the name of a case.
struct ClosedScannerCase {
    const char *name;
    Then then;
    friend std::ostream &operator<<(std::ostream &os, const ClosedScannerCase &c) { return os << c.name; }
};

class CancelAfterCloseTest : public CancelTest, public ::testing::WithParamInterface<ClosedScannerCase> {};

// The scanner sends part of the image and closes its side; the failed
// receives that follow are paced, and each paced wait is an idle slice in
// which the cancel is seen.
TEST_P(CancelAfterCloseTest, CancelEndsReadWithinASliceWithTheBytesReceived)
{
    const std::string part = text_pattern(3000);
    const Then then = GetParam().then;
    open_scanner([part, then](Connection &c) {
        if (!c.send(part))
            return;
        // A reset can discard bytes still under way, so the 3000 bytes get time to arrive first.
        c.pause(200);
        if (then == Then::Reset) {
            c.reset();
        } else {
            c.close_write();
            c.idle();
        }
    });
    std::vector<unsigned char> buf(10000);
    Stopwatch clock;
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        CancelDevice();
    });
    const int got = Read(scanner_ip, buf.data(), static_cast<unsigned>(buf.size()), false, 10000);
    const double took = clock.seconds();
    canceller.join();
    // The cancel must not cost the caller data that had already arrived before the scanner closed.
    EXPECT_EQ(got, 3000);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3000), part);
    // Cancel at 0.7 s, then at most one 2 s slice: well before the 10 s time-out.
    EXPECT_GE(took, 0.6);
    EXPECT_LE(took, 3.2 + 1.0);
    EXPECT_FALSE(g_bCancel.load());
    EXPECT_EQ(log->count_prefix("Get data from tcp timeout ="), 0);
    close_quickly(scanner_ip);
}

INSTANTIATE_TEST_SUITE_P(Peers, CancelAfterCloseTest,
                         ::testing::Values(ClosedScannerCase{"closed", Then::CloseWrite},
                                           ClosedScannerCase{"reset", Then::Reset}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CancelTest, CancelEndsTheDrainOfAScannerThatKeepsSending)
{
    open_scanner([](Connection &c) {
        const std::string chunk = text_pattern(4096);
        // The loop normally ends when the host closes and send fails; the count is only a
        // backstop.
        for (int i = 0; i < 1000000 && c.send(chunk); ++i) {
        }
    });
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        CancelDevice();
    });
    Stopwatch clock;
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
    const double took = clock.seconds();
    canceller.join();
    EXPECT_GE(took, 0.9);
    EXPECT_LE(took, 4.0);
    EXPECT_FALSE(g_bCancel.load()); // the drain acted on it
    EXPECT_EQ(log->count("INFO", "Drain cancelled\n", "net/net_open_close.cpp"), 1) << log->text();
    // This prefix belongs to the warning for a drain that reached its time limit; a cancelled
    // drain must not be reported as one.
    EXPECT_EQ(log->count_prefix("Drain stopped"), 0);
}

TEST_F(CancelTest, CancelEndsTheDrainWhileTheScannerIsSilent)
{
    open_scanner(nullptr); // idle: the drain waits for 5 s of silence
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        CancelDevice();
    });
    Stopwatch clock;
    EXPECT_EQ(Close_device(scanner_ip, 0), CLOSE_SUCCESS);
    const double took = clock.seconds();
    canceller.join();
    // Below the 5 s of silence that would end the drain anyway, so only the cancel at 0.5 s
    // explains a return this early.
    EXPECT_LE(took, 2.5);
    EXPECT_EQ(log->count("INFO", "Drain cancelled\n", "net/net_open_close.cpp"), 1) << log->text();
    // A cancelled drain still reports its count, here 0 because the scanner sent nothing.
    EXPECT_EQ(log->count("INFO", "0 bytes data unreaded\n", "net/net_open_close.cpp"), 1) << log->text();
}
