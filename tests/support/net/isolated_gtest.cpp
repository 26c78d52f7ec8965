// Runs the tests of a gtest binary in private network namespaces made here,
// before any thread exists, with the per-test descriptor check. Refuses to
// run without the namespaces; listing the tests needs none.
#include "tests/support/net/isolated_gtest.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "sim/net/namespaces.h"
#include "sim/private_tmp/private_tmp.h"
#include "tests/support/leak_check/leak_check.h"

namespace vk::testing {

int run_isolated_gtest(int argc, char **argv)
{
    if (!vk::testing::only_listing_tests(argc, argv)) {
        std::string why;
        if (!vk::netsim::isolate_process(&why)) {
            std::fprintf(stderr, "netsim: refusing to run network tests: %s\n", why.c_str());
            return 1;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Every test must leave no descriptor behind: the library's sockets
    // and the simulated scanner's are all gone once the fixture is.
    return vk::testing::run_all_tests_with_leak_check();
}

} // namespace vk::testing
