/*
 * Decides under one mutex whether a job may start, and keeps the feeder's page counts and the
 * number of running jobs in step. A job that was begun must be matched by one end_job(), or later
 * begin_job() calls keep answering busy.
 */
#include "sim/scan/scanner_state.h"

#include "sim/scan/scan_reply.h"

namespace vk::simscan {

ScannerCaps ScannerState::caps() const
{
    std::lock_guard lock(mu_);
    ScannerCaps c;
    c.flags = kCapsGray | (feeder_.present ? kCapsFeeder : 0u);
    c.glass_width_um = kGlassWidthUm;
    c.glass_height_um = kGlassHeightUm;
    c.pages_left = feeder_.present ? pages_left_ : 0;
    c.highest_dpi = kHighestDpi;
    c.lowest_dpi = kLowestDpi;
    return c;
}

std::uint32_t ScannerState::begin_job(ScanSource source)
{
    std::lock_guard lock(mu_);
    if (streaming_ > 0)
        return kReplyBusy;
    if (source == ScanSource::Feeder) {
        if (!feeder_.present || pages_left_ == 0)
            return kReplyNoDocuments;
        // With jam_page 3, two pages feed normally; then fed_ is 2 and the third try jams. Neither
        // counter moves.
        if (feeder_.jam_page != 0 && fed_ + 1 == feeder_.jam_page)
            return kReplyJam; // the page stays stuck: the next try jams too
        --pages_left_;
        ++fed_;
    }
    ++streaming_;
    return kReplyOk;
}

void ScannerState::begin_unchecked_job()
{
    std::lock_guard lock(mu_);
    // A count, not a flag, because unchecked jobs can overlap others.
    ++streaming_;
}

void ScannerState::end_job()
{
    std::lock_guard lock(mu_);
    // At zero the unsigned count would wrap and leave the scanner busy.
    if (streaming_ > 0)
        --streaming_;
}

std::uint32_t ScannerState::pages_left() const
{
    std::lock_guard lock(mu_);
    return pages_left_;
}

std::uint32_t ScannerState::pages_fed() const
{
    std::lock_guard lock(mu_);
    return fed_;
}

} // namespace vk::simscan
