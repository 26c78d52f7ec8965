// Allocation failure on demand, for tests of the paths that handle it.
//
// A test binary that links vk_alloc_fail replaces malloc and calloc for the
// whole process (the transport libraries included): they forward to the
// next definition (libc, or a sanitizer's) unless a failure is armed.
#pragma once

#include <cstddef>

namespace vk::testing {

// The next `count` malloc or calloc requests of exactly `size` bytes fail.
void fail_allocations_of_size(std::size_t size, int count = 1);

// The next `count` malloc or calloc requests of `min_size` bytes or more fail.
void fail_allocations_from_size(std::size_t min_size, int count = 1);

// Disarms any pending failure.
void stop_failing_allocations();

// How many requests were made to fail since the last arming.
int failed_allocations();

} // namespace vk::testing
