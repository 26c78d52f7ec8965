// One simulated scanner's side of the scan command set, independent of the
// transport: bytes from the host go in through receive(), the reply header
// and the chart's image bytes come out of produce(), paced to the job's rate.
//
// A SCAN starts a job (a bad block gets an error reply and no image); STOP
// drops what is left of the job. Other blocks during a job are ignored.
// After a job the session waits for the next command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rate_pacer.h"
#include "scan_command.h"
#include "scan_reply.h"
#include "test_noise.h"

namespace simscan {

class ScanSession {
public:
    explicit ScanSession(std::uint32_t default_rate, ImageSource image = {})
        : default_rate_(default_rate), image_(image)
    {
    }

    void receive(const std::uint8_t *data, std::size_t len, std::uint64_t now_ms);

    // Copies up to max bytes that may go out at now_ms into out.
    std::size_t produce(std::uint8_t *out, std::size_t max, std::uint64_t now_ms);

    bool streaming() const { return header_left_ > 0 || image_left_ > 0; }
    // Milliseconds until produce() has something (0: now); only while streaming.
    std::uint64_t wait_ms(std::uint64_t now_ms) const;

    // Jobs that came to an end: all bytes produced, an error reply, or a STOP.
    std::uint32_t jobs_ended() const { return jobs_ended_; }
    std::uint32_t jobs_stopped() const { return jobs_stopped_; }

private:
    void start(const std::uint8_t *block, std::uint64_t now_ms);

    std::uint32_t default_rate_;
    ImageSource image_;
    std::uint8_t pending_[kCommandSize] = {};
    std::size_t pending_len_ = 0;

    std::uint8_t header_[kReplySize] = {};
    std::size_t header_left_ = 0;
    ScanCommand job_;
    std::uint64_t image_total_ = 0;
    std::uint64_t image_left_ = 0;
    RatePacer pacer_;
    std::uint32_t jobs_ended_ = 0;
    std::uint32_t jobs_stopped_ = 0;
};

} // namespace simscan
