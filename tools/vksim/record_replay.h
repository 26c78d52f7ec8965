// `vksim record` and `vksim replay`: their own command lines after the mode
// word (argv[1]).
#pragma once

namespace vksim {

// vksim record [--out FILE] [--quiet] -- COMMAND ARGS...
int record_main(int argc, char **argv);
// vksim replay FILE [--strict|--loose] [--quiet] -- COMMAND ARGS...
int replay_main(int argc, char **argv);

// Exit status of a replay whose program left the session.
inline constexpr int kExitDiverged = 3;

} // namespace vksim
