// gtest main for the end-to-end tool tests: the process (and the tools it
// starts) get a private /tmp first, so that what the libraries and the USB
// simulation write there ("/tmp/saneraw", umockdev's folders, the tests'
// own scratch folders) vanishes with the test. The build and source trees
// stay reachable in it wherever they live.
#include <gtest/gtest.h>

#include "sim/private_tmp/private_tmp.h"

int main(int argc, char **argv)
{
    // Only while the process is single-threaded.
    vk::testing::private_tmp_or_exit(argc, argv, "tool tests");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
