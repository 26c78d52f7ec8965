// How long a close's drain may take (internal to the libraries). Each
// library's drain reads and throws away what a scanner still sends before
// the close and ends when the scanner falls silent (network: 5 s, USB: one
// 2 s bulk read) or ends its side. A scanner that keeps sending, and
// ignores STOP, would hold that wait for as long as it sends; so the drain
// also ends when the host cancels (g_bCancel, which the drain then clears
// as Read does when it acts on it) and after kDrainLimitMs in all. A
// scanner that honours STOP ends at once, and one that sends a tail and
// falls silent needs the tail plus the silence: far below the limit.
#pragma once

#include <cstdint>

namespace vk {

inline constexpr std::uint64_t kDrainLimitMs = 10000;

enum class DrainStep {
    GoOn,      // keep reading
    Cancelled, // the host cancelled
    TooLong,   // kDrainLimitMs have passed since the drain began
};

// What a drain that began at started_ms does at now_ms (both from now_ms()).
constexpr DrainStep drain_step(std::uint64_t started_ms, std::uint64_t now_ms, bool cancelled) noexcept
{
    if (cancelled)
        return DrainStep::Cancelled;
    if (now_ms - started_ms >= kDrainLimitMs)
        return DrainStep::TooLong;
    return DrainStep::GoOn;
}

// Milliseconds left before the limit (0 once it is reached).
constexpr std::uint64_t drain_time_left(std::uint64_t started_ms, std::uint64_t now_ms) noexcept
{
    const std::uint64_t spent = now_ms - started_ms;
    return spent >= kDrainLimitMs ? 0 : kDrainLimitMs - spent;
}

} // namespace vk
