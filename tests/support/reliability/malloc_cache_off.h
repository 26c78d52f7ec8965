// The soak tests count the heap in use; glibc's per-thread cache keeps freed
// blocks that count as in use, enough to hide a small leak. The test mains
// therefore run the process with that cache off (GLIBC_TUNABLES), asking
// before anything else runs.
#pragma once

namespace vk::testing {

// Sets GLIBC_TUNABLES for the per-thread cache off, unless the caller's
// environment sets tunables already. Returns true when it changed the
// environment: the process must then be executed again for it to apply.
bool ask_for_malloc_cache_off();

// ask_for_malloc_cache_off(), and re-executes the program when needed.
void run_with_malloc_cache_off(char **argv);

} // namespace vk::testing
