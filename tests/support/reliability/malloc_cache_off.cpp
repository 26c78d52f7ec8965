/*
 * Puts the tunable into the environment and executes the program again, since glibc reads its
 * tunables only at process start.
 */
#include "tests/support/reliability/malloc_cache_off.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vk::testing {

bool ask_for_malloc_cache_off()
{
    // This also ends the second pass, which finds the variable set.
    if (std::getenv("GLIBC_TUNABLES") != nullptr)
        return false;
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
    return true;
}

void run_with_malloc_cache_off(char **argv)
{
    if (!ask_for_malloc_cache_off())
        return;
    ::execv("/proc/self/exe", argv);
    std::perror("re-executing with the malloc cache off");
    std::exit(1);
}

} // namespace vk::testing
