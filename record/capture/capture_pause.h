// The scanner's silences of a capture as the pauses a session notes: the
// time from the last mark to a packet, in milliseconds, once it reaches the
// session's threshold.
#pragma once

#include <cstdint>

#include "record/session/session.h"

namespace vk::capture {

inline constexpr std::uint64_t kNsPerMs = 1000000;
// The longest pause a session states (a day), which a capture's clock may pass.
inline constexpr std::uint64_t kLongestPauseMs = 86400000;

// The pause from mark_ns to t_ns, nanoseconds of the capture's clock: 0 when
// it is shorter than the threshold, or when the clock went back; a day at
// most.
inline std::uint64_t pause_ms(std::uint64_t t_ns, std::uint64_t mark_ns)
{
    if (t_ns <= mark_ns || t_ns - mark_ns < session::kPauseThresholdMs * kNsPerMs)
        return 0;
    const std::uint64_t ms = (t_ns - mark_ns) / kNsPerMs;
    return ms < kLongestPauseMs ? ms : kLongestPauseMs;
}

} // namespace vk::capture
