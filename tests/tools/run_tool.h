// Runs a command line as a child process for the end-to-end tests: captures
// its output, bounds its run time, and can interrupt it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tooltest {

struct RunResult {
    int exit_code = -1;   // exit status, or 128 + signal when killed
    bool timed_out = false;
    std::string out, err;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t after_signal_ms = 0; // from the interrupt to the end
};

struct RunOptions {
    std::uint64_t timeout_ms = 60000; // the child is killed after this
    // When set, SIGINT is sent once this is true of the standard error so far.
    std::function<bool(const std::string &err)> interrupt_when;
    std::uint64_t interrupt_delay_ms = 0; // wait after interrupt_when holds
    std::vector<std::string> env;         // extra NAME=VALUE entries
};

RunResult run(const std::vector<std::string> &argv, const RunOptions &opts = {});

// The same with only a time limit.
RunResult run_for(const std::vector<std::string> &argv, std::uint64_t timeout_ms);

std::string read_file(const std::string &path);

} // namespace tooltest
