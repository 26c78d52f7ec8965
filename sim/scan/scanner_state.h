// What the sessions of one simulated scanner share: its document feeder
// (pages left, the page that jams) and whether one of them has a job
// streaming. Thread-safe: a network scanner serves each connection on a
// thread of its own.
#pragma once

#include <cstdint>
#include <mutex>

#include "sim/scan/scanner_caps.h"
#include "sim/scan/scan_window.h"

namespace vk::simscan {

struct FeederConfig {
    bool present = false;      // a feeder at all
    std::uint32_t pages = 0;   // pages it holds at the start
    std::uint32_t jam_page = 0; // feeder page (from 1) that jams; 0: none
};

class ScannerState {
public:
    explicit ScannerState(FeederConfig feeder = {}) : feeder_(feeder), pages_left_(feeder.pages) {}

    ScannerCaps caps() const;

    // Starts a job from source when the scanner can take it: returns
    // kReplyOk and counts the job as streaming (a feeder page is taken),
    // or the refusal (busy, no documents, jam) and changes nothing.
    std::uint32_t begin_job(ScanSource source);
    // Counts a job as streaming without a check (the legacy SCAN).
    void begin_unchecked_job();
    // A job begun above has ended.
    void end_job();

    std::uint32_t pages_left() const;
    std::uint32_t pages_fed() const;

private:
    mutable std::mutex mu_;
    FeederConfig feeder_;
    std::uint32_t pages_left_;
    std::uint32_t fed_ = 0;
    std::uint32_t streaming_ = 0;
};

} // namespace vk::simscan
