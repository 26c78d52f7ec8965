// Waiting for one descriptor with poll, keeping the deadline across EINTR
// (internal to the libraries). Not limited by the descriptor's number.
#pragma once

#include <cstdint>

namespace vk {

enum class WaitResult {
    Ready,    // the descriptor is ready for the asked direction
    Timeout,  // the time ran out first
    Failed,   // poll failed; errno tells why
    NotReady, // poll woke for another condition (error or hang-up only)
};

enum class WaitFor { Read, Write };

// Waits up to timeout_ms milliseconds (0: just look). An EINTR restarts the
// wait with what is left of the time.
WaitResult wait_fd(int fd, WaitFor direction, std::uint64_t timeout_ms);

} // namespace vk
