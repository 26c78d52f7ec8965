// Faults of a USB scanner in the middle of a Read (stall, time-out, the unit
// vanishing), a planted /tmp/saneraw link, and memory running out for the
// staging buffer or the drain buffer. Each case checks
// the result and message, that staged bytes reach the next Read intact, and
// that the device (or a fresh open of it) works afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "tests/support/reliability/low_fd_fill.h"
#include "tests/support/alloc_fail/alloc_fail.h"
#include "tests/faults/usb_fault_fixture.h"

using namespace vk::testing::faults;

namespace {

enum class Fault { Stall, TimeOut, Vanish };

struct MidReadCase {
    const char *name;
    Fault fault;
};

void PrintTo(const MidReadCase &c, std::ostream *out) { *out << c.name; }

const MidReadCase kFaults[] = {
    {"Stall", Fault::Stall},
    {"TimeOut", Fault::TimeOut},
    {"Vanish", Fault::Vanish},
};

class UsbMidRead : public UsbFault, public ::testing::WithParamInterface<MidReadCase> {};

std::string read_file(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// 700 of 1000 bytes arrive, then the fault. The Read fails, the 700 bytes
// stay staged, and the next Read hands them out first: followed by the rest
// when the unit is still there, or alone when it vanished. The close is
// clean either way, and a unit still there opens and works again.
TEST_P(UsbMidRead, StagedBytesSurviveForTheNextRead)
{
    open();
    const Fault fault = GetParam().fault;
    const Bytes first = byte_pattern(700, 1);
    unit->queue_in(first);
    if (fault == Fault::Stall)
        unit->queue_stall(milliseconds(20));
    else if (fault == Fault::Vanish)
        unit->queue_vanish(milliseconds(20));

    Bytes buffer(1000, 0xEE);
    const auto start = Clock::now();
    EXPECT_EQ(Read(kDevice, buffer.data(), 1000, false, 1000), -1);
    const double took = seconds_since(start);
    if (fault == Fault::TimeOut) {
        EXPECT_GT(took, 1.0);
        EXPECT_LT(took, 5.0);
        EXPECT_TRUE(log.has("Get data from USB total time timeout\n")) << log.text();
    } else {
        EXPECT_LT(took, 1.5);
    }
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }))
        << "a failed Read wrote the caller's buffer";
    EXPECT_EQ(g_UsbBuffer.nReadSize, 700);

    if (fault == Fault::Vanish) {
        EXPECT_TRUE(read_exact(first)) << "staged bytes lost with the unit";
        EXPECT_EQ(Close_device(kDevice, 0), CLOSE_SUCCESS);
        EXPECT_TRUE(unit->wait_closed());
        EXPECT_EQ(g_UsbBuffer.pImageBuffer, nullptr);
        return;
    }
    const Bytes rest = byte_pattern(300, 2);
    unit->queue_in(rest);
    Bytes whole = first;
    whole.insert(whole.end(), rest.begin(), rest.end());
    EXPECT_TRUE(read_exact(whole));
    EXPECT_EQ(g_UsbBuffer.nReadSize, 0);
    close_now();
    open();
    expect_transfer_works(3);
    close_now();
}

INSTANTIATE_TEST_SUITE_P(Scanner, UsbMidRead, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// A symbolic link planted at /tmp/saneraw (inside this process's own /tmp):
// opening the device must not empty the file it points to.
TEST_F(UsbFault, PlantedRawFileLinkLeavesItsTargetAlone)
{
    {
        std::ofstream("/tmp/precious", std::ios::binary) << "keep me";
    }
    ::unlink("/tmp/saneraw");
    ASSERT_EQ(::symlink("/tmp/precious", "/tmp/saneraw"), 0);
    open();
    EXPECT_EQ(read_file("/tmp/precious"), "keep me");
    struct stat st;
    ASSERT_EQ(::lstat("/tmp/saneraw", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    expect_transfer_works(4);
    close_now();
    ::unlink("/tmp/saneraw");
    ::unlink("/tmp/precious");
}

// The first Read finds no memory for the staging buffer: -1 with nothing
// staged, and the next Read makes the buffer and gets every byte.
TEST_F(UsbFault, NoMemoryForTheStagingBufferThenTheNextReadWorks)
{
    open();
    const Bytes data = byte_pattern(1000, 5);
    unit->queue_in(data);
    vk::testing::fail_allocations_from_size(static_cast<std::size_t>(g_UsbBuffer.nBufferSize), 1);
    Bytes buffer(1000, 0);
    EXPECT_EQ(Read(kDevice, buffer.data(), 1000, false, 2000), -1);
    vk::testing::stop_failing_allocations();
    EXPECT_EQ(vk::testing::failed_allocations(), 1);
    EXPECT_EQ(g_UsbBuffer.pImageBuffer, nullptr);
    EXPECT_EQ(g_UsbBuffer.nReadSize, 0);
    EXPECT_EQ(unit->bulk_in_submitted(), 0u) << "no bulk read without a buffer";
    EXPECT_TRUE(read_exact(data));
    close_now();
}

// No memory for the drain buffer: the close still releases, closes and
// forgets the device, and it opens and works again.
TEST_F(UsbFault, NoMemoryForTheDrainBufferCloseStillCloses)
{
    open();
    expect_transfer_works(6);
    vk::testing::fail_allocations_of_size(512, 1);
    EXPECT_EQ(Close_device(kDevice, 0), CLOSE_SUCCESS);
    vk::testing::stop_failing_allocations();
    EXPECT_TRUE(log.has("clear_unread_data Allocate memory fail.\n")) << log.text();
    EXPECT_TRUE(unit->wait_closed());
    EXPECT_TRUE(unit->claimed_interfaces().empty());
    EXPECT_EQ(Close_device(kDevice, 0), CLOSE_NOTOPEN);
    open();
    expect_transfer_works(7);
    close_now();
}

// Every descriptor below 1100 taken first: libusb's own descriptors and the
// device's then get high numbers, and open, transfer, status and close
// still work.
TEST_F(UsbFault, HighDescriptorNumbersWork)
{
    vk::testing::LowFdFill fill(1100);
    ASSERT_TRUE(fill.ok()) << fill.error();
    open();
    expect_transfer_works(13);
    ResponseDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(GetStatusFromSpecialPort(kDevice, &info), 0);
    close_now();
}
