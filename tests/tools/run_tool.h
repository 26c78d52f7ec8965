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
    // When set, interrupt_signal is sent once this is true of the standard error so far.
    std::function<bool(const std::string &err)> interrupt_when;
    int interrupt_signal = SIGINT;
    std::uint64_t interrupt_delay_ms = 0; // wait after interrupt_when holds
    std::uint64_t second_interrupt_ms = 0; // when set, the signal again this long after the first
    std::vector<std::string> env;         // extra NAME=VALUE entries
};

RunResult run(const std::vector<std::string> &argv, const RunOptions &opts = {});

// The same with only a time limit.
RunResult run_for(const std::vector<std::string> &argv, std::uint64_t timeout_ms);

std::string read_file(const std::string &path);

// Runs argv on a new pseudo terminal, as the session leader whose process
// group is the terminal's foreground group (as a shell runs a command).
// When type_when holds of the terminal's output so far, `type` is written
// to the terminal once, type_delay_ms later, as if typed ("\x03" is
// Ctrl-C: the terminal signals the whole foreground group). out is what
// the terminal received, after its own processing ("\n" shows as "\r\n").
struct TerminalRun {
    std::function<bool(const std::string &out)> type_when;
    std::uint64_t type_delay_ms = 0;
    std::string type;
    std::uint64_t timeout_ms = 60000;
};
RunResult run_on_terminal(const std::vector<std::string> &argv, const TerminalRun &opts);

// The lines a terminal would show for out: carriage return, line feed,
// erase to the end of the line (ESC [ K); other escape sequences dropped.
std::vector<std::string> terminal_lines(const std::string &out);

} // namespace tooltest
