// Milliseconds of the monotonic clock (internal; not installed). The tick
// behind GetTickCount, every deadline inside the libraries, and a helper
// for tools and tests that time what they do.
#pragma once

#include <cstdint>
#include <ctime>

namespace vk {

inline std::uint64_t now_ms() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

} // namespace vk
