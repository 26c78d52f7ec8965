// Starting a child process with posix_spawn and reading its end: what
// vksim (which runs COMMAND) and the tool tests (which run vksim and
// vkscan) share.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vk::proc {

struct ChildSetup {
    bool search_path = false;     // argv[0] is looked up in PATH
    bool default_signals = false; // every signal handled as by default, not as inherited
    bool stdin_null = false;      // /dev/null as standard input
    bool own_group = false;       // the child leads a new process group
    int stdout_fd = -1;           // when set, the child's standard output
    int stderr_fd = -1;           // when set, the child's standard error
    std::vector<int> inherit_fds; // passed on to the child under their numbers, close-on-exec or not
    // NAME=VALUE entries that replace those of the same name in this
    // process's environment, or are added to it.
    std::vector<std::string> env;
};

// This process's environment with the entries of extra in place of those
// of the same name; the new names are added at the end.
std::vector<std::string> environment_with(const std::vector<std::string> &extra);

// Starts argv with no signal blocked. 0 with *pid set, or the error number
// of posix_spawn.
int spawn_child(const std::vector<std::string> &argv, const ChildSetup &setup, pid_t *pid);

// The status a shell shows for a waitpid status: the exit status, or 128 +
// the signal that ended the process.
int exit_code(int wait_status);

// Waits for pid to end (across EINTR) and returns its exit_code, or -1
// when it cannot be waited for.
int wait_exit_code(pid_t pid);

} // namespace vk::proc
