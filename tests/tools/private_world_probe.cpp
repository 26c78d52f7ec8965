// A test binary with nothing to test but its process set-up (see
// private_tmp_test.cpp): it passes when its own build tree is reachable by
// path inside the world it made.
#include <gtest/gtest.h>

#include <unistd.h>

TEST(Probe, Runs)
{
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(0, access(self, X_OK)) << self;
}
