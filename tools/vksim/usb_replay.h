// `vksim replay`, USB side, inside COMMAND's process (umockdev serves a
// process's own device nodes only): each recorded device becomes a
// simulated unit with the recorded identifiers, serial string, device ID,
// endpoints and packet size. Each bulk OUT the program makes must be the
// next one of the session; it is answered with the bulk IN data that the
// scanner gave then, up to the next bulk OUT (strict: in the recorded
// packets, after the recorded pauses). Strict also checks the class and
// vendor control requests made in between. The first divergence is written
// to the report file and the units vanish from the bus.
#pragma once

#include <string>

namespace vk::vksim {

// Environment of COMMAND: the session file, "1" for loose, the report file.
inline constexpr const char *kReplaySessionEnv = "VKSIM_REPLAY_SESSION";
inline constexpr const char *kReplayLooseEnv = "VKSIM_REPLAY_LOOSE";
inline constexpr const char *kReplayReportEnv = "VKSIM_REPLAY_REPORT";
// The session file as the user named it, for the report.
inline constexpr const char *kReplayNameEnv = "VKSIM_REPLAY_NAME";
// Beside the report: made once a program of the replay has opened a device.
inline std::string played_marker(const std::string &report) { return report + ".played"; }
// Beside the report: made when a cut session was played to its last exchange
// and its units vanished there.
inline std::string cut_marker(const std::string &report) { return report + ".cut"; }

// Adds the units; false with *error when the session cannot be loaded.
bool start_usb_replay(const std::string &session_file, const std::string &shown_name, bool loose,
                      const std::string &report_file, std::string *error);
// At the end of the process: reports what the program left unplayed.
void finish_usb_replay();

} // namespace vk::vksim
