// CancelDevice called without pause from another thread while USB Reads
// run: while data flows every Read ends with staged bytes (never -1) and no
// byte is lost or doubled across the cut-short Reads; an idle Read ends
// after one bulk-read time-out; the device works normally afterwards.
#include "tests/support/reliability/cancel_hammer.h"
#include "tests/faults/usb_fault_fixture.h"

using namespace vk::testing::faults;

namespace {

using vk::testing::CancelHammer;

} // namespace

TEST_F(UsbFault, CancelHammeredWhileStreamingLosesNoByte)
{
    open();
    const Bytes image = byte_pattern(512 * 1024, 9);
    for (std::size_t at = 0; at < image.size(); at += 4096)
        unit->queue_in(Bytes(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + 4096)));

    vk::testing::expect_hammered_reads_lose_no_byte(Read, CancelDevice, kDevice, image, 100000);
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
