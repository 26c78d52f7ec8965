// Allocation failure aimed at one call: counts, or fails, the malloc and
// calloc requests of one size made by one thread. For paths where requests
// of that size also come from libraries underneath the code under test and
// from other threads (a simulator's worker): a dry run counts the requests
// of the thread, and the armed run fails only the n-th.
//
// Replaces malloc and calloc for the whole process, like vk_alloc_fail
// (link one or the other into a test executable, not both).
#pragma once

#include <cstddef>

namespace vk::testing {

// From now on, counts the calling thread's requests of exactly `size` bytes.
void count_allocations_here(std::size_t size);
// The requests counted since count_allocations_here (or fail_nth_here).
int counted_allocations();
// The calling thread's n-th request (1-based) of exactly `size` bytes from
// now on fails; every other request is served.
void fail_nth_allocation_here(std::size_t size, int n);
// Stops counting and failing.
void stop_aimed_allocations();
// True once the armed request has been failed.
bool aimed_allocation_failed();

} // namespace vk::testing
