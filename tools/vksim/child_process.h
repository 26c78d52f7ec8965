// Runs COMMAND as a child of vksim and waits for it, passing SIGINT,
// SIGTERM and SIGHUP on to it, unless the terminal sent them (to the whole
// process group, COMMAND included, when it shares vksim's). block_forwarded_signals() must run in main
// before any thread exists, so that only this wait sees those signals.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vk::vksim {

void block_forwarded_signals();

struct RunControl {
    // When set, called with COMMAND's pid once it has started.
    std::function<void(pid_t)> on_start;
    // When set, called with COMMAND's pid at least every 50 ms while it runs.
    std::function<void(pid_t)> every_slice;
    // COMMAND leads a process group of its own (its pid is the group's id),
    // so that the whole group can be ended. The terminal's signals then
    // reach vksim alone, and every SIGINT, SIGTERM and SIGHUP is passed on
    // to the whole group.
    bool own_group = false;
    // When set, called with each SIGINT, SIGTERM or SIGHUP that vksim got
    // while COMMAND ran, before it is passed on.
    std::function<void(int)> on_signal;
    // Descriptors COMMAND inherits under their numbers.
    std::vector<int> inherit_fds;
    // When set, COMMAND's standard output.
    int stdout_fd = -1;
};

// Starts argv (searched in PATH) with extra NAME=VALUE environment entries,
// with no signal blocked, and returns its exit status (128 + signal when it
// was killed). Returns -1 with *error set when it cannot be started.
int run_command(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string *error,
                const RunControl &control = {});

// Ends what is left of the process group `group` (a background child of a
// shell that has ended): SIGTERM, then SIGKILL after about a second.
// Bounded; for a group that run_command started with own_group.
void end_process_group(pid_t group);

} // namespace vk::vksim
