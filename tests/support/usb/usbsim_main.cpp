// gtest main for tests on simulated USB scanners: private /tmp and the
// umockdev preload first, then the tests.
#include <gtest/gtest.h>

#include "sim/usb/usbsim.h"

int main(int argc, char **argv)
{
    vk::usbsim::prepare_process(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
