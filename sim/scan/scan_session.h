// One simulated scanner's side of the scan command set, independent of the
// transport: bytes from the host go in through receive(), the replies and
// the chart's image bytes come out of produce(), paced to the job's rate.
//
// Commands (scan_command.h, scan_window.h): SCAN starts a job of the whole
// chart; SCNX a job of a window of the glass (glass_chart.h); INFO is
// answered by the CAPS record; a block of none of these gets the error
// reply. STOP drops what is left of the job (a STOP without a job is
// ignored). Other blocks during a job are ignored; after a job the session
// waits for the next command. The first job that ends (all its bytes, an
// error reply, the CAPS record, or a STOP) marks the session finished: a
// network connection carries one exchange, and the scanner then ends its
// side of it. A USB scanner takes the next command on the same session.
//
// The sessions of one scanner share a ScannerState (its feeder, and
// whether a job streams: a SCNX meanwhile is refused as busy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "sim/scan/image_stream.h"
#include "sim/scan/rate_pacer.h"
#include "sim/scan/scan_command.h"
#include "sim/scan/scan_reply.h"
#include "sim/scan/scan_window.h"
#include "sim/scan/scanner_caps.h"
#include "sim/scan/scanner_state.h"
#include "sim/scan/test_noise.h"

namespace vk::simscan {

inline constexpr std::uint64_t kNeverVanish = std::numeric_limits<std::uint64_t>::max();

struct SessionConfig {
    std::uint32_t default_rate = 0;          // bytes per second, 0 = no limit
    std::shared_ptr<ScannerState> scanner;   // null: one of its own, without a feeder
    // After this many image bytes of a job (with more to come) the scanner
    // vanishes: the job ends there and vanished() turns true.
    std::uint64_t vanish_after = kNeverVanish;
    ImageSource image = {};                  // the chart, or noise
};

class ScanSession {
public:
    explicit ScanSession(std::uint32_t default_rate) : ScanSession(SessionConfig{default_rate, nullptr}) {}
    explicit ScanSession(SessionConfig config);
    ~ScanSession();
    ScanSession(const ScanSession &) = delete;
    ScanSession &operator=(const ScanSession &) = delete;

    void receive(const std::uint8_t *data, std::size_t len, std::uint64_t now_ms);

    // Copies up to max bytes that may go out at now_ms into out.
    std::size_t produce(std::uint8_t *out, std::size_t max, std::uint64_t now_ms);

    bool streaming() const { return header_left_ > 0 || image_left_ > 0; }
    // Milliseconds until produce() has something (0: now); only while streaming.
    std::uint64_t wait_ms(std::uint64_t now_ms) const;

    // Jobs that came to an end: all bytes produced, an error reply, or a STOP.
    std::uint32_t jobs_ended() const { return jobs_ended_; }
    std::uint32_t jobs_stopped() const { return jobs_stopped_; }
    // A job has ended (see above) and nothing streams.
    bool finished() const { return jobs_ended_ > 0 && !streaming(); }
    // The job reached the vanishing point: the scanner is gone.
    bool vanished() const { return vanished_; }

private:
    enum class Job { None, Chart, Window, Caps, Error };

    void take_block(const std::uint8_t *block, std::uint64_t now_ms);
    void start_scan(const std::uint8_t *block, std::uint64_t now_ms);
    void start_extended(const std::uint8_t *block, std::uint64_t now_ms);
    void start_reply(const std::uint8_t *bytes, std::size_t len, Job job);
    void job_over();

    SessionConfig config_;
    std::uint8_t pending_[kExtendedCommandSize] = {};
    std::size_t pending_len_ = 0;

    Job job_ = Job::None;
    bool holds_scanner_ = false; // the job counts as streaming in the ScannerState
    std::uint8_t header_[kCapsSize] = {};
    std::size_t header_size_ = 0;
    std::size_t header_left_ = 0;
    ImageStream image_;
    std::uint64_t image_total_ = 0;
    std::uint64_t image_left_ = 0;
    RatePacer pacer_;
    std::uint32_t jobs_ended_ = 0;
    std::uint32_t jobs_stopped_ = 0;
    bool vanished_ = false;
};

} // namespace vk::simscan
