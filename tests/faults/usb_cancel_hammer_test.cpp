// CancelDevice called without pause from another thread while USB Reads
// run: while data flows every Read ends with staged bytes (never -1) and no
// byte is lost or doubled across the cut-short Reads; an idle Read ends
// after one bulk-read time-out; the device works normally afterwards.
#include <atomic>
#include <thread>

#include "cancel_hammer.h"
#include "usb_fault_fixture.h"

using namespace vk::faults;

namespace {

using vk::testing::CancelHammer;

} // namespace

TEST_F(UsbFault, CancelHammeredWhileStreamingLosesNoByte)
{
    open();
    const Bytes image = byte_pattern(512 * 1024, 9);
    for (std::size_t at = 0; at < image.size(); at += 4096)
        unit->queue_in(Bytes(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + 4096)));

    Bytes got(image.size(), 0);
    std::size_t have = 0;
    int reads = 0;
    const auto start = Clock::now();
    {
        CancelHammer hammer(CancelDevice);
        while (have < got.size() && reads < 100000 && seconds_since(start) < 60.0) {
            const int n = Read(kDevice, got.data() + have, static_cast<unsigned>(got.size() - have), false, 5000);
            ASSERT_GE(n, 0) << "a Read cut short while data flows must return what is staged, after " << have;
            ASSERT_LE(static_cast<std::size_t>(n), got.size() - have);
            have += static_cast<std::size_t>(n);
            ++reads;
        }
        hammer.stop();
        EXPECT_GT(hammer.calls(), 0);
    }
    ASSERT_EQ(have, got.size()) << "after " << reads << " reads";
    EXPECT_EQ(got, image);
    EXPECT_GT(reads, 1) << "the cancel never cut a Read short";
    EXPECT_EQ(g_UsbBuffer.nReadSize, 0);
    g_bCancel = false;
    expect_transfer_works(10);
    close_now();
}

TEST_F(UsbFault, CancelHammeredWhileIdleEndsTheReadAfterOneTimeOut)
{
    open();
    Bytes buffer(100, 0);
    {
        CancelHammer hammer(CancelDevice);
        const auto start = Clock::now();
        EXPECT_EQ(Read(kDevice, buffer.data(), 100, false, 60000), -1);
        const double took = seconds_since(start);
        EXPECT_GT(took, 1.5);
        EXPECT_LT(took, 4.5);
    }
    g_bCancel = false;
    expect_transfer_works(11);
    close_now();
}
