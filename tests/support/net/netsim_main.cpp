// gtest main for network tests: every test binary runs in private network
// namespaces made here, before any thread exists, and refuses to run
// without them. Listing the tests needs no namespace.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "netsim/namespaces.h"

int main(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            listing = true;
    if (!listing) {
        std::string why;
        if (!vk::netsim::isolate_process(&why)) {
            std::fprintf(stderr, "netsim: refusing to run network tests: %s\n", why.c_str());
            return 1;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
