// The libraries vksim preloads into COMMAND for its USB modes: this build
// tree's when vksim runs from it, else the ones installed in the library
// folder of vksim's own prefix (<libdir>/vksim), wherever that prefix is.
#pragma once

#include <string>

namespace vk::vksim {

// The preload library that starts the simulated USB scanner (`vksim usb`).
std::string usb_scanner_preload();
// The preload library that starts the recorded USB scanners (`vksim replay`).
std::string usb_replay_preload();

} // namespace vk::vksim
