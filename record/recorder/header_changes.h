// The header lines a streaming session needs when what the recorder knows
// of the host, the scanners and the USB devices has changed: a line for
// each thing that is new or different since the lines already written.
#pragma once

#include <string>

#include "record/session/session.h"

namespace vk::recorder {

// The lines (each with its line end) that bring written up to now, in the
// order host, scanners, devices; written is updated to match. Exchanges and
// comments are not looked at.
std::string header_changes(const vk::session::Session &now, vk::session::Session *written);

} // namespace vk::recorder
