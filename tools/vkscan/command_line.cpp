#include "command_line.h"

#include <getopt.h>

#include <cctype>

#include "number_arg.h"
#include "option_error.h"

namespace vkscan {
namespace {

enum OptionId : int {
    kHelp = 'h',
    kOutput = 'o',
    kLib = 256,
    kLog,
    kTimeout,
    kEpIn,
    kEpOut,
    kInterface,
    kVersion,
    kNet,
    kUsb,
    kAll,
    kSize,
    kRequest,
    kRate,
    kRaw,
};

// One option: the commands that take it ("" for every one), its argument's
// name (null: none) and its help line.
struct OptionDef {
    const char *name;
    int id;
    const char *commands;
    const char *arg;
    std::string help;
};

const std::vector<OptionDef> &options()
{
    static const CommonOptions c;
    static const ScanOptions s;
    static const std::vector<OptionDef> table = {
        {"lib", kLib, "", "PATH",
         "transport library to load (default: the one installed beside vkscan, then the loader's search)"},
        {"log", kLog, "", nullptr, "the library's messages on standard error"},
        {"timeout", kTimeout, "", "MS",
         "a Read gives up after MS ms without data, 1 to 86400000 (default " + std::to_string(c.timeout_ms) + ")"},
        {"ep-in", kEpIn, "", "N", "USB bulk IN endpoint address, 0x81 to 0x8f (default 0x81)"},
        {"ep-out", kEpOut, "", "N", "USB bulk OUT endpoint address, 0x01 to 0x0f (default 0x02)"},
        {"interface", kInterface, "", "N", "USB interface number, 0 to 255 (default 0)"},
        {"help", kHelp, "", nullptr, "this help (after a command: that command's)"},
        {"version", kVersion, "", nullptr, "the version of vkscan"},
        {"net", kNet, "list", nullptr, "network scanners"},
        {"usb", kUsb, "list", nullptr, "USB scanners"},
        {"all", kAll, "list", nullptr, "both kinds (the default; --net --usb is the same)"},
        {"size", kSize, "scan", "WxH",
         "image size, each side 1 to 16384 (default " + std::to_string(s.width) + "x" + std::to_string(s.height) + ")"},
        {"request", kRequest, "scan", "BYTES",
         "bytes asked of each Read, 1 to 1073741824 (default " + std::to_string(s.request) + ")"},
        {"rate", kRate, "scan", "BYTES/S", "rate asked of the scanner, 1 to 4294967295 (default: the scanner's own)"},
        {"output", kOutput, "scan", "FILE.png",
         "the image as a PNG file, - for standard output (default " + s.png + ")"},
        {"raw", kRaw, "scan", "FILE", "the image bytes as received, too, - for standard output (default: none)"},
    };
    return table;
}

struct CommandDef {
    const char *name;
    const char *synopsis;
    const char *what;
};

const CommandDef kCommands[] = {
    {"list", "list [--net|--usb|--all]", "table of the scanners found"},
    {"status", "status DEVICE", "the status record of a scanner, error bits decoded"},
    {"probe", "probe ADDRESS", "is there a scanner at this IPv4 address (TryConnetToip)"},
    {"scan", "scan DEVICE [scan options]", "one scan job, the image as PNG"},
};

const CommandDef *find_command(const std::string &name)
{
    for (const CommandDef &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

bool takes(const OptionDef &o, const std::string &command)
{
    return *o.commands == '\0' || command == o.commands;
}

std::string option_name(const OptionDef &o)
{
    const std::string name = std::string("--") + o.name;
    return o.id < 256 ? std::string("-") + static_cast<char>(o.id) + ", " + name : name;
}

// What each option's value must be, for the error when it is missing or bad.
std::string needs(int id)
{
    switch (id) {
    case kLib: return "--lib needs a path";
    case kTimeout: return "--timeout needs milliseconds (1 to 86400000)";
    case kEpIn: return "--ep-in needs a bulk IN endpoint address (0x81 to 0x8f: bit 7 set; the scanner's is 0x81)";
    case kEpOut:
        return "--ep-out needs a bulk OUT endpoint address (0x01 to 0x0f: bit 7 clear; the scanner's is 0x02)";
    case kInterface: return "--interface needs a number (0 to 255)";
    case kSize: return "--size needs WIDTHxHEIGHT, each 1 to 16384";
    case kRequest: return "--request needs a byte count (1 to 1073741824)";
    case kRate: return "--rate needs bytes per second (1 to 4294967295)";
    case kOutput: return "-o needs a file name";
    case kRaw: return "--raw needs a file name";
    default: return "an option lacks its value";
    }
}

bool endpoint(const std::string &text, bool in, int *out)
{
    std::uint64_t n = 0;
    if (!vkcli::parse_number(text, 0, 255, &n))
        return false;
    const bool in_bit = (n & 0x80) != 0;
    const std::uint64_t number = n & 0x7f;
    if (in_bit != in || number < 1 || number > 15)
        return false;
    *out = static_cast<int>(n);
    return true;
}

// Applies one option; false when its value is bad.
bool apply(int id, const std::string &value, CommandLine *line)
{
    std::uint64_t n = 0;
    switch (id) {
    case kHelp: line->ask = CommandLine::Ask::Help; return true;
    case kVersion: line->ask = CommandLine::Ask::Version; return true;
    case kLib: line->common.lib = value; return !value.empty();
    case kLog: line->common.log = true; return true;
    case kTimeout:
        if (!vkcli::parse_number(value, 1, 86400000, &n))
            return false;
        line->common.timeout_ms = n;
        return true;
    case kEpIn: return endpoint(value, true, &line->common.ep_in);
    case kEpOut: return endpoint(value, false, &line->common.ep_out);
    case kInterface:
        if (!vkcli::parse_number(value, 0, 255, &n))
            return false;
        line->common.interface = static_cast<unsigned>(n);
        return true;
    case kNet: line->list_net = true; return true;
    case kUsb: line->list_usb = true; return true;
    case kAll: line->list_net = line->list_usb = true; return true;
    case kSize: return parse_size(value, &line->scan.width, &line->scan.height);
    case kRequest:
        if (!vkcli::parse_number(value, 1, 1u << 30, &n))
            return false;
        line->scan.request = static_cast<std::uint32_t>(n);
        return true;
    case kRate:
        if (!vkcli::parse_number(value, 1, 0xffffffffu, &n))
            return false;
        line->scan.rate = static_cast<std::uint32_t>(n);
        return true;
    case kOutput: line->scan.png = value; return !value.empty();
    case kRaw: line->scan.raw = value; return !value.empty();
    default: return false;
    }
}

// Runs getopt_long over argv[0..argc) with the options of command (every
// command's common ones when command is empty). in_order: stop at the
// first operand. Returns "" or the error; *next is the first operand left.
std::string run_getopt(int argc, char **argv, const std::string &command, bool in_order, CommandLine *line,
                       int *next)
{
    std::vector<option> longs;
    std::string shorts = in_order ? "+:" : ":";
    for (const OptionDef &o : options()) {
        if (!takes(o, command))
            continue;
        longs.push_back({o.name, o.arg ? required_argument : no_argument, nullptr, o.id});
        if (o.id < 256)
            shorts += static_cast<char>(o.id) + std::string(o.arg ? ":" : "");
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    const std::string see = see_help(command);
    opterr = 0;
    optind = 0; // 0: a full re-initialisation of getopt's state
    for (;;) {
        const int id = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (id == -1)
            break;
        if (id == '?')
            return vkcli::refused_option(argv, shorts) + see;
        if (id == ':')
            return needs(optopt) + see;
        if (!apply(id, optarg ? optarg : "", line))
            return needs(id) + see;
    }
    *next = optind;
    return "";
}

} // namespace

std::string see_help(const std::string &command)
{
    return " (see vkscan " + (command.empty() ? std::string() : command + " ") + "--help)";
}

std::string parse_command_line(int argc, char **argv, CommandLine *line)
{
    int next = argc;
    if (std::string error = run_getopt(argc, argv, "", true, line, &next); !error.empty())
        return error;
    if (line->ask == CommandLine::Ask::Version)
        return "";
    if (next >= argc)
        return line->ask == CommandLine::Ask::Help ? "" : "no command given" + see_help("");
    line->command = argv[next];
    if (find_command(line->command) == nullptr)
        return "unknown command '" + line->command + "'" + see_help("");
    if (line->ask == CommandLine::Ask::Help)
        return ""; // "vkscan --help COMMAND": that command's help
    // The command's own options and operands, in any order.
    std::vector<char *> rest(argv + next, argv + argc);
    rest.push_back(nullptr);
    int first = 0;
    if (std::string error = run_getopt(static_cast<int>(rest.size() - 1), rest.data(), line->command, false, line,
                                       &first);
        !error.empty())
        return error;
    for (int i = first; i < static_cast<int>(rest.size() - 1); ++i)
        line->operands.emplace_back(rest[static_cast<std::size_t>(i)]);
    return "";
}

bool help_text(const std::string &command, std::string *text)
{
    auto option_lines = [](const std::string &cmd) {
        std::string out;
        for (const OptionDef &o : options()) {
            if (cmd.empty() ? *o.commands != '\0' : std::string(o.commands) != cmd)
                continue;
            std::string head = "  " + option_name(o) + (o.arg ? std::string(" ") + o.arg : "");
            if (head.size() < 22)
                head.resize(22, ' ');
            else
                head += "\n" + std::string(22, ' ');
            out += head + o.help + "\n";
        }
        return out;
    };
    std::string out;
    if (command.empty()) {
        out = "usage: vkscan [options] COMMAND [command options] [operands]\n\ncommands:\n";
        for (const CommandDef &c : kCommands) {
            std::string head = std::string("  ") + c.synopsis;
            if (head.size() < 30)
                head.resize(30, ' ');
            else
                head += "\n" + std::string(30, ' ');
            out += head + c.what + "\n";
        }
        out += "\n'vkscan COMMAND --help' shows a command's own options.\n";
    } else {
        const CommandDef *c = find_command(command);
        if (c == nullptr)
            return false;
        std::string what = c->what;
        what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
        out = std::string("usage: vkscan [options] ") + c->synopsis + "\n" + what + ".\n";
        const std::string own = option_lines(command);
        if (!own.empty())
            out += "\n" + command + " options:\n" + own;
    }
    if (command.empty() || command == "status" || command == "scan")
        out += "\nDEVICE: net:A.B.C.D (IPv4 address) or usb:N (USB device address, as list shows)\n";
    if (command.empty() || command == "probe")
        out += std::string(command.empty() ? "" : "\n") + "ADDRESS: A.B.C.D, a bare IPv4 address\n";
    out += "\noptions (before or after the command):\n" +
           option_lines("") +
           "\nexit status: 0 ok, 1 failed, 2 usage, 3 library, 4 no such scanner, 5 output file,\n"
           "             130 cancelled by SIGINT, 143 by SIGTERM\n";
    *text = out;
    return true;
}

} // namespace vkscan
