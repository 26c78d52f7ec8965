// When the scanner's bytes of a run are due on replay. A run is what the
// scanner sends between two actions of the host; the session notes a pause
// on a line only once the silence since the last noted pause (or the
// host's action) reaches session::kPauseThresholdMs, so the lines in
// between carry no time, and neither do the last ones of the run, after
// its last noted pause. A replay that sent those at once would end each
// run early by up to the threshold: over a short fast scan, a large part
// of its transfer time. So the lines after a noted pause are spread at the
// pace of the interval that pause ended (its bytes over its pause), never
// later than the threshold, which the recorder would have noted; the run's
// last ones, all of which came within the threshold, over the threshold at
// most. An interval of one line, or one whose pause is twice the threshold
// or more (a silence, then the bytes: the scanner's start), gives no pace:
// the lines after it go at once.
// Pure arithmetic: the shell keeps the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vk::replay {

// Where the next noted pause counts from once one is played: its deadline,
// so that what a wait oversleeps does not add up over a long scan; or, when
// the deadline had passed by more than 5 ms (the host read slower than the
// bytes came), from now, as the recorder counted from the receive.
inline std::chrono::steady_clock::time_point pause_mark(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point now)
{
    return now - due > std::chrono::milliseconds(5) ? now : due;
}

class RunPace {
public:
    // The host acted: a new run starts, with no pace known.
    void restart();
    // The next line of the run: n bytes with its recorded pause (0: none
    // noted). Its due time in microseconds after the run's last noted
    // pause (after the host's action before the first): the pause itself
    // for a line that has one, the estimate for a line without one (0:
    // at once, no pace known yet).
    std::uint64_t due_us(std::size_t n, std::uint64_t pause_ms);
    // The lines to come up to a later one of the run with a noted pause
    // (its closing line) are spread at the pace of their own interval:
    // `bytes` from the next line through the closing one, `pause_ms` the
    // closing line's pause. Known until the closing line is due. Without
    // it, the lines go at the pace of the interval before.
    // pause_ms 0: no line closes it, the lines to come are the run's last
    // (`bytes` to the run's end), which holds until the run ends. They all
    // came within the threshold (or a pause would have been noted), so
    // when the pace of the interval before would take longer over them,
    // they are spread over the threshold instead.
    void closing(std::size_t bytes, std::uint64_t pause_ms);
    // Neither was told for the interval being played.
    bool wants_closing() const { return !closing_told_; }

private:
    std::uint64_t pending_ = 0;       // bytes since the last noted pause
    std::uint64_t pending_lines_ = 0; // and their lines
    std::uint64_t last_bytes_ = 0;    // bytes of the interval the last noted pause ended
    std::uint64_t last_pause_ms_ = 0; // and its pause
    std::uint64_t closing_bytes_ = 0;    // the interval played, when its closing line is known
    std::uint64_t closing_pause_ms_ = 0; // and that line's pause
    bool closing_told_ = false;
};

} // namespace vk::replay
