// Runs COMMAND for `vksim replay`: like run_command (child_process.h), and
// once the replay has diverged COMMAND gets a moment to end by itself
// before it is sent SIGTERM (and SIGKILL if it still runs), so that a CI
// job fails soon with the report instead of waiting for the program's own
// time-outs.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vksim {

int run_replayed_command(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::function<bool()> &diverged, std::string *error);

} // namespace vksim
