// Paces a byte stream to a rate in bytes per second, against a millisecond
// clock that the caller supplies (so it can be tested without sleeping).
// A rate of 0 means no limit. A small burst (10 ms worth, at least one
// byte) may go out at once.
#pragma once

#include <cstdint>

namespace vk::simscan {

class RatePacer {
public:
    RatePacer() = default;
    RatePacer(std::uint32_t bytes_per_s, std::uint64_t start_ms)
        : rate_(bytes_per_s), start_ms_(start_ms) {}

    // Bytes that may be sent at now_ms beyond those reported sent.
    std::uint64_t allowance(std::uint64_t now_ms) const;
    // Milliseconds from now_ms until at least one more byte is allowed.
    std::uint64_t wait_ms(std::uint64_t now_ms) const;
    void sent(std::uint64_t n) { sent_ += n; }

private:
    std::uint64_t burst() const { return rate_ / 100 > 0 ? rate_ / 100 : 1; }

    std::uint32_t rate_ = 0;
    std::uint64_t start_ms_ = 0;
    std::uint64_t sent_ = 0;
};

} // namespace vk::simscan
