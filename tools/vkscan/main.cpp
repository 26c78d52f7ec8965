// vkscan: a host for the scanner transport libraries. Loads one library
// with dlopen the way a scanner back-end does and runs list, status, probe
// or a whole scan job through its exported functions.
#include <cstdio>
#include <string>

#include "cancel_watch.h"
#include "command_line.h"
#include "commands.h"
#include "device_address.h"
#include "exit_codes.h"
#include "output_target.h"

namespace {

using namespace vkscan;

int usage_error(const std::string &message)
{
    report(message);
    return kExitUsage;
}

int run(const CommandLine &line, CancelWatch &watch)
{
    const std::string &command = line.command;
    const std::size_t want = command == "list" ? 0 : 1;
    if (line.operands.size() != want)
        return usage_error(command + (want ? " needs one operand" : " takes no operand") + see_help(command));

    if (command == "list") {
        const bool both = line.list_net == line.list_usb;
        if (!line.common.lib.empty() && both)
            return usage_error("--lib names one library: add --net or --usb" + see_help(command));
        return run_list(both ? ListWhich::All : line.list_net ? ListWhich::Net : ListWhich::Usb, line.common,
                        watch);
    }
    std::string error;
    if (command == "probe") {
        std::uint32_t ip = 0;
        if (!parse_probe_address(line.operands[0], &ip, &error))
            return usage_error(error + see_help(command));
        return run_probe(ip, line.common, watch);
    }
    DeviceAddress dev;
    if (!parse_device(line.operands[0], &dev, &error))
        return usage_error(error + see_help(command));
    if (command == "status")
        return run_status(dev, line.common, watch);
    if (const std::string format = other_image_format(line.scan.png); !format.empty()) {
        const std::string png = line.scan.png.substr(0, line.scan.png.rfind('.')) + ".png";
        return usage_error("vkscan writes PNG, not " + format + ": name the file " + png + see_help(command));
    }
    return run_scan(dev, line.common, line.scan, watch);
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
