// Allocation failure on demand, for tests of the paths that handle it.
//
// A test binary that links vk_alloc_fail replaces malloc and calloc for the
// whole process (the transport libraries included): they forward to the
// next definition (libc, or a sanitizer's) unless a failure is armed. One
// arming at a time; arming again replaces it.
#pragma once

#include <cstddef>

namespace vk::testing {

// Any thread: the next `count` malloc or calloc requests of exactly `size`
// bytes fail.
void fail_allocations_of_size(std::size_t size, int count = 1);

// Any thread: the next `count` malloc or calloc requests of `min_size`
// bytes or more fail.
void fail_allocations_from_size(std::size_t min_size, int count = 1);

// Aimed at one call, for paths where requests of that size also come from
// libraries underneath the code under test and from other threads (a
// simulator's worker): a dry run counts the calling thread's requests of
// exactly `size` bytes, and the armed run fails only the n-th (1-based)
// of them; every other request is served.
void count_allocations_here(std::size_t size);
void fail_nth_allocation_here(std::size_t size, int n);
// The requests counted since count_allocations_here or fail_nth_allocation_here.
int counted_allocations();

// Disarms any pending failure (and stops counting).
void stop_failing_allocations();

// How many requests were made to fail since the last arming.
int failed_allocations();

} // namespace vk::testing
