// gtest main for the fault and soak tests over the network: the process runs
// with glibc's per-thread malloc cache off (see malloc_cache_off.h), is
// isolated in private network namespaces before any thread exists (it
// refuses to run without them), and every test is checked for descriptors it
// left open. Listing the tests needs no namespace.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "malloc_cache_off.h"
#include "netsim/namespaces.h"
#include "tests/support/leak_check/leak_check.h"

int main(int argc, char **argv)
{
    vk::testing::run_with_malloc_cache_off(argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            listing = true;
    if (!listing) {
        std::string why;
        if (!vk::netsim::isolate_process(&why)) {
            std::fprintf(stderr, "refusing to run network tests: %s\n", why.c_str());
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return vk::testing::run_all_tests_with_leak_check();
}
