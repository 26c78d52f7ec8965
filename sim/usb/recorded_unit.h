// The recorded USB scanners of a replay, inside the program's process
// (umockdev serves a process's own device nodes only): each recorded device
// becomes a simulated unit with the recorded identifiers, serial string,
// device ID, endpoints and packet size. What the unit answers and what
// counts as leaving the session is the USB script's to say
// (record/replay/usb_script.h); this side hands the unit the scanner's
// bulk IN data a little ahead of the host's reads, keeping the recorded
// pauses, and at the first divergence writes the report
// (record/replay/usb_report.h) and lets every unit vanish from the bus.
#pragma once

#include <string>

namespace vk::usbsim {

// Adds the units; false with *error when the session cannot be loaded.
// shown_name: the session file as the user named it, for the report.
bool start_usb_replay(const std::string &session_file, const std::string &shown_name, bool loose,
                      const std::string &report_file, std::string *error);
// At the end of the process: reports what the program left unplayed.
void finish_usb_replay();

} // namespace vk::usbsim
