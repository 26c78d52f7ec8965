// vkscan: a host for the scanner transport libraries. Loads one library
// with dlopen the way a scanner back-end does and runs list, status, probe
// or a whole scan job through its exported functions.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cancel_watch.h"
#include "command_options.h"
#include "commands.h"
#include "device_address.h"
#include "exit_codes.h"

namespace {

using namespace vkscan;

const char kUsage[] =
    "usage: vkscan [options] list [--net|--usb|--all]\n"
    "       vkscan [options] status DEVICE\n"
    "       vkscan [options] probe ADDRESS\n"
    "       vkscan [options] scan DEVICE [--size WxH] [--request BYTES] [--rate BYTES/S]\n"
    "                                    [-o FILE.png] [--raw FILE]\n"
    "DEVICE: net:A.B.C.D (IPv4 address) or usb:N (USB device address, as list shows)\n"
    "options: --lib PATH    transport library to load (default: the built one, then the installed)\n"
    "         --log         library messages to standard error\n"
    "         --timeout MS  give up a read after MS milliseconds without data (default 10000)\n"
    "         --ep-in N, --ep-out N, --interface N   USB endpoint addresses and interface\n"
    "exit status: 0 ok, 1 failed, 2 usage, 3 library, 4 no such scanner, 5 output file,\n"
    "             130 cancelled by SIGINT, 143 by SIGTERM\n";

struct Parsed {
    CommonOptions common;
    ScanOptions scan;
    std::string command;
    std::vector<std::string> operands;
    ListWhich which = ListWhich::All;
    bool help = false;
};

int usage_error(const std::string &message)
{
    report(message + " (see vkscan --help)");
    return kExitUsage;
}

// Parses argv into *p; returns kExitOk or reports and returns kExitUsage.
int parse(int argc, char **argv, Parsed *p)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        auto number = [&](std::uint64_t min, std::uint64_t max, std::uint64_t *out) {
            std::string text;
            return value(&text) && parse_count(text, min, max, out);
        };
        std::uint64_t n = 0;
        std::string text;
        if (arg == "-h" || arg == "--help") {
            p->help = true;
        } else if (arg == "--lib") {
            if (!value(&p->common.lib) || p->common.lib.empty())
                return usage_error("--lib needs a path");
        } else if (arg == "--log") {
            p->common.log = true;
        } else if (arg == "--timeout") {
            if (!number(1, 86400000, &n))
                return usage_error("--timeout needs milliseconds (1 to 86400000)");
            p->common.timeout_ms = n;
        } else if (arg == "--ep-in" || arg == "--ep-out") {
            if (!number(0, 255, &n))
                return usage_error(arg + " needs an endpoint address (0 to 255)");
            (arg == "--ep-in" ? p->common.ep_in : p->common.ep_out) = static_cast<int>(n);
        } else if (arg == "--interface") {
            if (!number(0, 255, &n))
                return usage_error("--interface needs a number (0 to 255)");
            p->common.interface = static_cast<unsigned>(n);
        } else if (arg == "--net" || arg == "--usb" || arg == "--all") {
            p->which = arg == "--net" ? ListWhich::Net : arg == "--usb" ? ListWhich::Usb : ListWhich::All;
        } else if (arg == "--size") {
            if (!value(&text) || !parse_size(text, &p->scan.width, &p->scan.height))
                return usage_error("--size needs WIDTHxHEIGHT, each 1 to 16384");
        } else if (arg == "--request") {
            if (!number(1, 1u << 30, &n))
                return usage_error("--request needs a byte count (1 to 1073741824)");
            p->scan.request = static_cast<std::uint32_t>(n);
        } else if (arg == "--rate") {
            if (!number(1, 0xffffffffu, &n))
                return usage_error("--rate needs bytes per second (1 to 4294967295)");
            p->scan.rate = static_cast<std::uint32_t>(n);
        } else if (arg == "-o") {
            if (!value(&p->scan.png) || p->scan.png.empty())
                return usage_error("-o needs a file name");
        } else if (arg == "--raw") {
            if (!value(&p->scan.raw) || p->scan.raw.empty())
                return usage_error("--raw needs a file name");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option '" + arg + "'");
        } else if (p->command.empty()) {
            p->command = arg;
        } else {
            p->operands.push_back(arg);
        }
    }
    return kExitOk;
}

int run(const Parsed &p)
{
    const std::size_t want = p.command == "list" ? 0 : 1;
    if (p.command != "list" && p.command != "status" && p.command != "probe" && p.command != "scan")
        return usage_error(p.command.empty() ? "no command given" : "unknown command '" + p.command + "'");
    if (p.operands.size() != want)
        return usage_error(p.command + (want ? " needs one operand" : " takes no operand"));

    if (p.command == "list") {
        if (!p.common.lib.empty() && p.which == ListWhich::All)
            return usage_error("--lib names one library: add --net or --usb");
        return run_list(p.which, p.common);
    }
    if (p.command == "probe") {
        std::uint32_t ip = 0;
        if (!parse_ipv4(p.operands[0], &ip))
            return usage_error("'" + p.operands[0] + "' is not an IPv4 address");
        return run_probe(ip, p.common);
    }
    DeviceAddress dev;
    std::string error;
    if (!parse_device(p.operands[0], &dev, &error))
        return usage_error(error);
    if (p.command == "status")
        return run_status(dev, p.common);
    return run_scan(dev, p.common, p.scan);
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists, so that every thread (the library's or
    // libusb's included) inherits the mask and only the watcher sees them.
    block_stop_signals();
    Parsed p;
    if (int rc = parse(argc, argv, &p); rc != kExitOk)
        return rc;
    if (p.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    const int rc = run(p);
    std::fflush(stdout);
    return rc;
}
