// Exit statuses of vksim beside COMMAND's own, which it passes on (128 +
// signal when COMMAND was killed).
#pragma once

namespace vk::vksim {

enum ExitCode : int {
    kExitFailed = 1,   // the simulation cannot be set up, the session cannot be read, COMMAND cannot be started
    kExitUsage = 2,    // bad command line
    kExitDiverged = 3, // a replayed COMMAND left the session
};

} // namespace vk::vksim
