// Runs COMMAND as a child of vksim and waits for it, passing SIGINT,
// SIGTERM and SIGHUP on to it, unless the terminal sent them (to the whole
// process group, COMMAND included). block_forwarded_signals() must run in main
// before any thread exists, so that only this wait sees those signals.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vksim {

void block_forwarded_signals();

// Starts argv (searched in PATH) with extra NAME=VALUE environment entries,
// with no signal blocked, and returns its exit status (128 + signal when it
// was killed). Returns -1 with *error set when it cannot be started.
// When every_slice is set, it is called with COMMAND's pid at least every
// 50 ms while COMMAND runs.
int run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string *error,
                const std::function<void(pid_t)> &every_slice = {});

} // namespace vksim
