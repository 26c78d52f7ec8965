// CancelDevice from another thread while Read waits or streams, and a
// cancel before a Read served from staged bytes.
#include <chrono>
#include <thread>

#include "tests/usb/usb_test_support.h"

using namespace vk::testing::usb;
using vk::usbsim::Bytes;
using vk::usbsim::milliseconds;

namespace {

class UsbCancel : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_bCancel = false;
        scanner_ = &open_scanner(unit(1, 2, "SN-C"));
    }
    void TearDown() override { join(); }
    void join()
    {
        if (canceller_.joinable())
            canceller_.join();
    }
    void cancel_after(milliseconds delay)
    {
        canceller_ = std::thread([delay] {
            std::this_thread::sleep_for(delay);
            CancelDevice();
        });
    }
    vk::usbsim::Unit &scanner() { return *scanner_; }

private:
    vk::usbsim::Unit *scanner_ = nullptr;
    std::thread canceller_;
};

} // namespace

TEST_F(UsbCancel, WhileIdleEndsTheReadAtTheNextTimeOut)
{
    cancel_after(milliseconds(300));
    unsigned char buf[64];
    const unsigned long start = GetTickCount();
    EXPECT_EQ(Read(2, buf, sizeof buf, false, 20000), -1);
    const double took = seconds_since(start);
    EXPECT_GE(took, 1.9); // seen after the bulk read's 2 s time-out
    EXPECT_LE(took, 5.0);
    EXPECT_FALSE(g_bCancel.load());
}

TEST_F(UsbCancel, WhileStreamingReturnsWhatIsStaged)
{
    // 512-byte packets, 10 ms apart: a 1 MiB request would take 20 s.
    const Bytes stream = byte_pattern(512 * 400);
    for (std::size_t i = 0; i < 400; ++i)
        scanner().queue_in(Bytes(stream.begin() + static_cast<long>(i * 512),
                                 stream.begin() + static_cast<long>((i + 1) * 512)),
                           milliseconds(10));
    cancel_after(milliseconds(300));
    Bytes buf(1 << 20);
    const unsigned long start = GetTickCount();
    const int got = Read(2, buf.data(), static_cast<unsigned>(buf.size()), false, 20000);
    EXPECT_LE(seconds_since(start), 3.0);
    ASSERT_GT(got, 0);
    ASSERT_LT(got, 1 << 20);
    EXPECT_EQ(got % 512, 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got, stream.begin()));
    EXPECT_EQ(g_UsbBuffer.nReadSize, 0);
    EXPECT_FALSE(g_bCancel.load());
}

TEST_F(UsbCancel, BeforeAReadFromStagedBytesStaysSet)
{
    const Bytes packet = byte_pattern(512);
    scanner().queue_in(packet);
    unsigned char buf[512];
    ASSERT_EQ(Read(2, buf, 100, false, 5000), 100);
    cancel_after(milliseconds(0));
    join(); // the cancel has happened
    ASSERT_TRUE(g_bCancel.load());
    EXPECT_EQ(Read(2, buf, 412, false, 5000), 412);
    EXPECT_TRUE(std::equal(buf, buf + 412, packet.begin() + 100));
    EXPECT_TRUE(g_bCancel.load());
    // The next Read that reads from the bus acts on it.
    scanner().queue_in(byte_pattern(512, 2));
    EXPECT_EQ(Read(2, buf, 1024, false, 5000), 512);
    EXPECT_FALSE(g_bCancel.load());
}

TEST_F(UsbCancel, EndsTheDrainOfAScannerThatKeepsSending)
{
    for (int i = 0; i < 600; ++i) // 30 s of packets, one every 50 ms
        scanner().queue_in(byte_pattern(512), milliseconds(50));
    LogCapture log;
    cancel_after(milliseconds(1000));
    const unsigned long start = GetTickCount();
    EXPECT_EQ(Close_device(2, 0), CLOSE_SUCCESS);
    const double took = seconds_since(start);
    join();
    EXPECT_GE(took, 0.9);
    EXPECT_LE(took, 4.0);
    EXPECT_FALSE(g_bCancel.load()); // the drain acted on it
    EXPECT_EQ(log.count("INFO", "Drain cancelled\n", "usb/usb_open_close.cpp"), 1) << log.text();
}
