// `vksim record` and `vksim replay` (record_command.cpp, replay_command.cpp).
#pragma once

#include <string>

#include "tools/vksim/exit_codes.h"
#include "record/session/session.h"
#include "record/session/session_file.h"
#include "tools/vksim/vksim_options.h"

namespace vk::vksim {

// vksim record [--out FILE] [--quiet] -- COMMAND ARGS...
int run_record(const Options &o);
// vksim replay FILE [--strict|--loose] [--quiet] -- COMMAND ARGS...
int run_replay(const Options &o);

// "the session ends after exchange N (line L): the recorded program died of
// SIGSEGV" (or "...: it was cut short", "...: the capture ends here" for an
// imported one), for a session without 'end'.
std::string session_end_text(const vk::session::SessionFile &f);

// vksim session info FILE | vksim session diff A B (its own command line).
int run_session(int argc, char **argv);

} // namespace vk::vksim
