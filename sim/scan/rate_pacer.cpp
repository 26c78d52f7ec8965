#include "sim/scan/rate_pacer.h"

#include <limits>

namespace vk::simscan {

std::uint64_t RatePacer::allowance(std::uint64_t now_ms) const
{
    if (rate_ == 0)
        return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t elapsed = now_ms > start_ms_ ? now_ms - start_ms_ : 0;
    const std::uint64_t earned = static_cast<std::uint64_t>(rate_) * elapsed / 1000 + burst();
    return earned > sent_ ? earned - sent_ : 0;
}

std::uint64_t RatePacer::wait_ms(std::uint64_t now_ms) const
{
    if (allowance(now_ms) > 0)
        return 0;
    // First millisecond at which rate * elapsed / 1000 + burst > sent.
    const std::uint64_t need = sent_ + 1 - burst();
    const std::uint64_t at = (need * 1000 + rate_ - 1) / rate_;
    const std::uint64_t elapsed = now_ms > start_ms_ ? now_ms - start_ms_ : 0;
    return at > elapsed ? at - elapsed : 1;
}

} // namespace vk::simscan
