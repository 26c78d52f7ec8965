// A test that leaves a descriptor open: its binary must fail.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/leak_check/leak_check.h"

TEST(LeakCheckSelfTest, LeavesADescriptorOpen)
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return vk::testing::run_all_tests_with_leak_check();
}
