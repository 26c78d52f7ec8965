// vkscan's command line: options before the command apply to every
// command; after it come the command's operands and its own options (the
// common ones are accepted there too). Parsed with getopt_long, so
// "--opt value", "--opt=value" and "--" work everywhere. The commands and
// options are the rows of command_table.cpp.
#pragma once

#include <string>
#include <vector>

#include "tools/vkscan/command_options.h"
#include "tools/cli/command_table.h"

namespace vk::vkscan {

class CancelWatch;

struct CommandLine {
    enum class Ask { Run, Help, Version };

    Ask ask = Ask::Run;
    CommonOptions common;
    ScanOptions scan;
    std::string command;              // empty: none given
    std::vector<std::string> operands;
    bool list_net = false;            // list and doctor: --net / --usb (list: --all; both when neither)
    bool list_usb = false;
    bool doctor_sane = false;         // doctor: --sane
};

using Option = vk::cli::OptionRow<CommandLine>;
// A command runs with its operands checked in number (one when it has an
// operand row, else none) and returns an exit status (exit_codes.h).
using Command = vk::cli::CommandRow<CommandLine, int (*)(const CommandLine &line, CancelWatch &watch)>;

// The options of every command, and the commands with their own.
const std::vector<Option> &common_options();
const std::vector<Command> &commands();
const Command *find_command(const std::string &name);

// Parses argv into *line. Returns "" or the one-line error (without the
// "vkscan: " prefix); a known command's errors point at its own help.
// Without --help or --version, a known command is given when it returns "".
std::string parse_command_line(int argc, char **argv, CommandLine *line);

// " (see vkscan COMMAND --help)", the end of a usage error (command empty:
// the general help).
std::string see_help(const std::string &command);

// The help of vkscan, or of one command with its options and defaults
// (command empty: the general help). False for an unknown command.
bool help_text(const std::string &command, std::string *text);

} // namespace vk::vkscan
