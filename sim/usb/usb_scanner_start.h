// Starting and stopping the simulated USB scanner of `vksim usb` inside
// COMMAND's process (from the preload library of tools/vksim).
#pragma once

#include <cstdint>

#include "sim/scan/scan_session.h"

namespace vk::usbsim {

// Adds the unit at bus 1, address 2 with model in its device ID, the status
// reply with high_error, and the scan command set streaming at rate bytes
// per second (0: no limit), with the feeder, the vanishing point and the
// image of session. It starts the testbed's and the feeder's threads, which
// take the signals that the caller leaves unblocked.
void start_usb_scanner(const char *model, std::uint8_t high_error, vk::simscan::SessionConfig session);
void stop_usb_scanner();

} // namespace vk::usbsim
