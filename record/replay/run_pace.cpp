#include "record/replay/run_pace.h"

#include <algorithm>

#include "record/session/session.h"

namespace vk::replay {

void RunPace::restart()
{
    pending_ = 0;
    pending_lines_ = 0;
    last_bytes_ = 0;
    last_pause_ms_ = 0;
    closing_bytes_ = 0;
    closing_pause_ms_ = 0;
}

void RunPace::closing(std::size_t bytes, std::uint64_t pause_ms)
{
    closing_bytes_ = pending_ + bytes;
    closing_pause_ms_ = pause_ms;
}

std::uint64_t RunPace::due_us(std::size_t n, std::uint64_t pause_ms)
{
    pending_ += n;
    ++pending_lines_;
    if (pause_ms) {
        // A stream that filled the interval is noted as soon as the
        // threshold is passed; one line after a silence, or a pause well
        // past the threshold, tells the silence, not a pace.
        last_bytes_ = pending_lines_ > 1 && pause_ms < 2 * session::kPauseThresholdMs ? pending_ : 0;
        last_pause_ms_ = pause_ms;
        pending_ = 0;
        pending_lines_ = 0;
        closing_bytes_ = 0;
        closing_pause_ms_ = 0;
        return pause_ms * 1000;
    }
    if (closing_bytes_) {
        // Its own interval's pace; none after a silence (see above).
        if (closing_pause_ms_ >= 2 * session::kPauseThresholdMs)
            return 0;
        const std::uint64_t at = pending_ * closing_pause_ms_ * 1000 / closing_bytes_;
        return std::min<std::uint64_t>(at, session::kPauseThresholdMs * 1000);
    }
    if (!last_bytes_ || !last_pause_ms_)
        return 0;
    // pending_ bytes at last_bytes_ per last_pause_ms_; at most the
    // threshold (a longer silence would have been noted). The products stay
    // far below 2^64: a run's bytes are in memory, a pause below 2^27 ms.
    const std::uint64_t at = pending_ * last_pause_ms_ * 1000 / last_bytes_;
    return std::min<std::uint64_t>(at, session::kPauseThresholdMs * 1000);
}

} // namespace vk::replay
