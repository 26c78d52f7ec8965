// No memory for the USB registry entry. Requests of the entry's size also
// come from libusb, the simulator's preload and its worker thread, so the
// failure is aimed: a dry-run open counts this thread's requests of that
// size, and the armed open fails the last of them, the entry (made after
// the interface is claimed). The open must fail after releasing and closing
// what it had taken, and a later open must work.
#include "tests/support/alloc_fail/alloc_fail.h"
#include "usb/usb_state.h"
#include "tests/faults/usb_fault_fixture.h"

using namespace vk::testing::faults;

namespace {

using Entry = vk::usb::Opened_Device; // the registry entry

} // namespace

TEST_F(UsbFault, NoMemoryForTheRegistryEntryOpenFailsCleanly)
{
    int requests = 0;
    for (int dry = 0; dry < 2; ++dry) { // the second run shows the steady count
        vk::testing::count_allocations_here(sizeof(Entry));
        open();
        vk::testing::stop_failing_allocations();
        requests = vk::testing::counted_allocations();
        close_now();
    }
    ASSERT_GE(requests, 1);
    log.clear();

    vk::testing::fail_nth_allocation_here(sizeof(Entry), requests);
    EXPECT_EQ(Open_device(kDevice, 0), OPEN_FAIL);
    vk::testing::stop_failing_allocations();
    ASSERT_EQ(vk::testing::failed_allocations(), 1);
    EXPECT_TRUE(log.has("Allocte memory fail in add_opened_list\n")) << log.text();
    EXPECT_TRUE(unit->wait_closed()) << "the handle was not closed";
    EXPECT_TRUE(unit->claimed_interfaces().empty()) << "the interface was not released";
    EXPECT_EQ(Write(kDevice, reinterpret_cast<const unsigned char *>("x"), 1), -1) << "nothing may be registered";
    EXPECT_EQ(Close_device(kDevice, 0), CLOSE_NOTOPEN);

    open();
    expect_transfer_works(12);
    close_now();
}
