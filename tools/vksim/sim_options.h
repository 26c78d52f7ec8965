// What the simulators of `vksim net` and `vksim usb` are asked to be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/scan/scan_session.h"
#include "sim/scan/scanner_state.h"
#include "sim/scan/test_noise.h"

namespace vk::vksim {

struct SimOptions {
    int scanners = 1;
    std::vector<std::string> models;  // one per scanner, round robin
    std::uint32_t rate = 0;           // bytes per second, 0 = no limit
    std::uint8_t high_error = 0;      // HighErrorCode of the status replies
    vk::simscan::FeederConfig feeder;     // --pages, --jam: each scanner's document feeder
    std::uint64_t vanish_after = vk::simscan::kNeverVanish; // --vanish-after: image bytes of a job
    vk::simscan::ImageSource image;       // --image: the chart or noise
};

} // namespace vk::vksim
