// Counting the kernel entries that one thread makes to wait for and take
// in data: the benchmark's executable defines the receive and wait calls
// of the C library (recv, recvfrom, recvmsg, read, readv, poll, ppoll,
// select, pselect, epoll_wait, epoll_pwait) and forwards each to the next
// definition (the C library's, or a sanitizer's). Each of them is one
// system call; calls of other threads (the simulated scanner's) are not
// counted. clock_gettime is left out on purpose: it does not enter the
// kernel (vDSO).
#pragma once

#include <cstdint>

namespace bench {

// Starts counting on the calling thread from zero.
void count_entries_start();
// Stops counting and returns the entries since count_entries_start.
std::uint64_t count_entries_stop();
// Of those, the receives that found nothing to take (EAGAIN).
std::uint64_t empty_receives();

} // namespace bench
