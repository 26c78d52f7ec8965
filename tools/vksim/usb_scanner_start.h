// Starting and stopping the simulated USB scanner of `vksim usb` inside
// COMMAND's process (see usb_scanner_preload.cpp).
#pragma once

#include <cstdint>

#include "sim/scan/scan_session.h"

namespace vk::vksim {

// Adds the unit at bus 1, address 2 with model in its device ID, the status
// reply with high_error, and the scan command set streaming at rate bytes
// per second (0: no limit), with the feeder, the vanishing point and the
// image of session. SIGINT, SIGTERM and SIGHUP stay blocked in the threads it starts.
void start_usb_scanner(const char *model, std::uint8_t high_error, vk::simscan::SessionConfig session);
void stop_usb_scanner();

} // namespace vk::vksim
