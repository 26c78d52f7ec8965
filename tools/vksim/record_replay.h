// `vksim record` and `vksim replay` (record_command.cpp, replay_command.cpp).
#pragma once

#include "exit_codes.h"
#include "vksim_options.h"

namespace vksim {

// vksim record [--out FILE] [--quiet] -- COMMAND ARGS...
int run_record(const Options &o);
// vksim replay FILE [--strict|--loose] [--quiet] -- COMMAND ARGS...
int run_replay(const Options &o);

} // namespace vksim
