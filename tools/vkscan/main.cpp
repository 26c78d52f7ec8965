// vkscan: a host for the scanner transport libraries. Loads one library
// with dlopen the way a scanner back-end does and runs list, status, probe
// or a whole scan job through its exported functions.
#include <cstdio>
#include <string>

#include "tools/vkscan/cancel_watch.h"
#include "tools/vkscan/command_line.h"
#include "tools/vkscan/commands.h"
#include "tools/vkscan/exit_codes.h"

namespace {

using namespace vk::vkscan;

int usage_error(const std::string &message)
{
    report(message);
    return kExitUsage;
}

// The command's operands counted, then the command's own run.
int run(const CommandLine &line, CancelWatch &watch)
{
    const Command &command = *find_command(line.command);
    const std::size_t want = command.operand.name ? 1 : 0;
    // An operand row that repeats takes any number of operands.
    if (!command.operand.repeats && line.operands.size() != want)
        return usage_error(line.command + (want ? " needs one operand" : " takes no operand") +
                           see_help(line.command));
    return command.run(line, watch);
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists, so that every thread (the library's or
    // libusb's included) inherits the mask and only the watcher sees them.
    block_stop_signals();
    CommandLine line;
    if (const std::string error = parse_command_line(argc, argv, &line); !error.empty())
        return usage_error(error);
    if (line.ask == CommandLine::Ask::Version) {
        std::printf("vkscan %s\n", VK_TOOLS_VERSION);
        return kExitOk;
    }
    if (line.ask == CommandLine::Ask::Help) {
        std::string text;
        help_text(line.command, &text);
        std::fputs(text.c_str(), stdout);
        return kExitOk;
    }
    CancelWatch watch;
    if (!watch.start()) {
        report("cannot start the signal thread");
        return kExitFailed;
    }
    const int rc = run(line, watch);
    std::fflush(stdout);
    return rc;
}
