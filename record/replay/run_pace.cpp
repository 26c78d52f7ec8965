#include "record/replay/run_pace.h"

#include <algorithm>

#include "record/session/session.h"

namespace vk::replay {
namespace {

// A pause well past the threshold tells a silence, not a pace.
bool silence(std::uint64_t pause_ms) { return pause_ms >= 2 * session::kPauseThresholdMs; }

// `pending` bytes at `bytes` per `pause_ms`, in microseconds; at most the
// threshold (a longer silence would have been noted). The products stay
// far below 2^64: a run's bytes are in memory, a pause below 2^27 ms.
std::uint64_t spread_us(std::uint64_t pending, std::uint64_t bytes, std::uint64_t pause_ms)
{
    return std::min<std::uint64_t>(pending * pause_ms * 1000 / bytes, session::kPauseThresholdMs * 1000);
}

} // namespace

void RunPace::restart()
{
    pending_ = 0;
    pending_lines_ = 0;
    last_bytes_ = 0;
    last_pause_ms_ = 0;
    closing_bytes_ = 0;
    closing_pause_ms_ = 0;
    closing_told_ = false;
}

void RunPace::closing(std::size_t bytes, std::uint64_t pause_ms)
{
    closing_told_ = true;
    // The run's last lines: over the threshold where the pace before
    // would take longer.
    if (!pause_ms) {
        if (!last_bytes_ || static_cast<std::uint64_t>(bytes) * last_pause_ms_ <= session::kPauseThresholdMs * last_bytes_)
            return;
        pause_ms = session::kPauseThresholdMs;
    }
    closing_bytes_ = pending_ + bytes;
    closing_pause_ms_ = pause_ms;
}

std::uint64_t RunPace::due_us(std::size_t n, std::uint64_t pause_ms)
{
    pending_ += n;
    ++pending_lines_;
    if (pause_ms) {
        // A stream that filled the interval is noted as soon as the
        // threshold is passed; one line after a silence, or a silence,
        // tells no pace.
        last_bytes_ = pending_lines_ > 1 && !silence(pause_ms) ? pending_ : 0;
        last_pause_ms_ = pause_ms;
        pending_ = 0;
        pending_lines_ = 0;
        closing_bytes_ = 0;
        closing_pause_ms_ = 0;
        closing_told_ = false;
        return pause_ms * 1000;
    }
    // Its own interval's pace, else the pace of the interval before.
    if (closing_bytes_)
        return silence(closing_pause_ms_) ? 0 : spread_us(pending_, closing_bytes_, closing_pause_ms_);
    if (!last_bytes_ || !last_pause_ms_)
        return 0;
    return spread_us(pending_, last_bytes_, last_pause_ms_);
}

} // namespace vk::replay
