// gtest main for the fault and soak tests over the network: the process runs
// with glibc's per-thread malloc cache off (see malloc_cache_off.h), then as
// every network test binary does (private namespaces, descriptor check).
#include "tests/support/reliability/malloc_cache_off.h"
#include "tests/support/net/isolated_gtest.h"

int main(int argc, char **argv)
{
    vk::testing::run_with_malloc_cache_off(argv);
    return vk::testing::run_isolated_gtest(argc, argv);
}
