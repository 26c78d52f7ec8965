// gtest main for the fault and soak tests over USB: the simulator's process
// set-up first (private /tmp, umockdev preload), then the tests with the
// per-test descriptor leak check. The simulator's testbed is made inside a
// test; a test adopts its descriptors once its units exist.
#include <gtest/gtest.h>

#include "tests/support/leak_check/leak_check.h"
#include "usbsim.h"

int main(int argc, char **argv)
{
    vk::usbsim::prepare_process(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return vk::testing::run_all_tests_with_leak_check();
}
