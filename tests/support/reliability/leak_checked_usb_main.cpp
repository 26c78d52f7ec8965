// gtest main for the fault and soak tests over USB: the simulator's process
// set-up first (private /tmp, umockdev preload), then the tests with the
// per-test descriptor leak check. The simulator's testbed is made inside a
// test; a test adopts its descriptors once its units exist.
#include <gtest/gtest.h>

#include "tests/support/reliability/malloc_cache_off.h"
#include "tests/support/leak_check/leak_check.h"
#include "sim/usb/usbsim.h"

int main(int argc, char **argv)
{
    // The simulator's set-up executes the program again, which applies the
    // malloc tunables (see malloc_cache_off.h) as well.
    vk::testing::ask_for_malloc_cache_off();
    vk::usbsim::prepare_process(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return vk::testing::run_all_tests_with_leak_check();
}
