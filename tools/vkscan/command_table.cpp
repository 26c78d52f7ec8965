// vkscan's commands and options: one row each, with the parser of an
// option's value, its help line and its error, and the function that runs
// a command once its operands are counted.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/vkscan/command_line.h"
#include "tools/vkscan/commands.h"
#include "tools/vkscan/device_address.h"
#include "tools/vkscan/doctor/doctor.h"
#include "tools/vkscan/exit_codes.h"
#include "tools/cli/number_arg.h"
#include "tools/vkscan/output_target.h"

namespace vk::vkscan {
namespace {

// Returns the exit status, so that a command can report a mistake and end in one return statement.
int usage_error(const std::string &message)
{
    report(message);
    return kExitUsage;
}

// Accepts an address when its direction bit agrees with in and the endpoint number left without
// that bit is 1 to 15; *out is written only on success. For in, 0x81 leaves number 1 and passes,
// 0x02 fails on the direction, and 0x80 leaves number 0 and fails.
bool endpoint(const std::string &text, bool in, int *out)
{
    std::uint64_t n = 0;
    if (!vk::cli::parse_number(text, 0, 255, &n))
        return false;
    const bool in_bit = (n & vk::kEndpointInBit) != 0;
    // Only the direction bit is removed, so an address with one of bits 4 to 6 set comes out above
    // 15 and is refused: 0x90 leaves 16.
    const std::uint64_t number = n & ~std::uint64_t{vk::kEndpointInBit};
    if (in_bit != in || number < 1 || number > 15)
        return false;
    *out = static_cast<int>(n);
    return true;
}

// The range is applied to 64 bits before the cast, so max must fit T: --rate passes 0xffffffff for
// a 32-bit field. On failure *out keeps its value.
template <class T>
bool number(const std::string &text, std::uint64_t min, std::uint64_t max, T *out)
{
    std::uint64_t n = 0;
    if (!vk::cli::parse_number(text, min, max, &n))
        return false;
    *out = static_cast<T>(n);
    return true;
}

int list_command(const CommandLine &line, CancelWatch &watch)
{
    // Equal flags mean both kinds: neither --net nor --usb was given, or both were (--all sets
    // both). Only one flag alone leaves a single kind, and with it a single library that --lib can
    // name.
    const bool both = line.list_net == line.list_usb;
    if (!line.common.lib.empty() && both)
        return usage_error("--lib names one library: add --net or --usb" + see_help(line.command));
    return run_list(both ? ListWhich::All : line.list_net ? ListWhich::Net : ListWhich::Usb, line.common, watch);
}

// The DEVICE operand; false with the usage error reported and its exit
// status in *rc.
bool device_operand(const CommandLine &line, DeviceAddress *dev, int *rc)
{
    std::string error;
    // operands[0] exists because the command's operand row makes the parser ask for exactly one; a
    // command without such a row must not come here.
    if (parse_device(line.operands[0], dev, &error))
        return true;
    *rc = usage_error(error + see_help(line.command));
    return false;
}

int status_command(const CommandLine &line, CancelWatch &watch)
{
    DeviceAddress dev;
    int rc = kExitUsage;
    return device_operand(line, &dev, &rc) ? run_status(dev, line.common, watch) : rc;
}

int probe_command(const CommandLine &line, CancelWatch &watch)
{
    std::uint32_t ip = 0;
    std::string error;
    // Takes the bare address, without the net: prefix of a DEVICE, so device_operand() does not
    // fit here.
    if (!parse_probe_address(line.operands[0], &ip, &error))
        return usage_error(error + see_help(line.command));
    return run_probe(ip, line.common, watch);
}

int doctor_command(const CommandLine &line, CancelWatch &watch)
{
    // --sane plays no part in this test: --lib with --net --sane passes, while --lib with --sane
    // alone is refused.
    if (!line.common.lib.empty() && line.list_net == line.list_usb)
        return usage_error("--lib names one library: add --net or --usb" + see_help(line.command));
    doctor::DoctorRequest request;
    // No flag at all means all three checks. One flag turns the others off: --usb alone gives net
    // false, usb true, sane false.
    const bool any = line.list_net || line.list_usb || line.doctor_sane;
    request.net = !any || line.list_net;
    request.usb = !any || line.list_usb;
    request.sane = !any || line.doctor_sane;
    // There may be no address or several; the first bad one ends the command before a check has
    // run.
    for (const std::string &operand : line.operands) {
        std::uint32_t ip = 0;
        std::string error;
        if (!parse_probe_address(operand, &ip, &error))
            return usage_error(error + see_help(line.command));
        request.addresses.push_back(ip);
    }
    // An ADDRESS without flags passes, since net is then on by default. With --usb ADDRESS net is
    // off, and the address has no check to belong to.
    if (!request.addresses.empty() && !request.net)
        return usage_error("an ADDRESS needs the network check: drop --usb and --sane, or add --net" +
                           see_help(line.command));
    return doctor::run_doctor(request, line.common, watch);
}

int scan_command(const CommandLine &line, CancelWatch &watch)
{
    DeviceAddress dev;
    // The device is judged before the file name, so when both are wrong the error is about the
    // device.
    if (int rc = kExitUsage; !device_operand(line, &dev, &rc))
        return rc;
    if (const std::string format = other_image_format(line.scan.png); !format.empty()) {
        // Only the last extension is exchanged: page.1.jpg is answered with page.1.png.
        const std::string png = line.scan.png.substr(0, line.scan.png.rfind('.')) + ".png";
        return usage_error("vkscan writes PNG, not " + format + ": name the file " + png + see_help(line.command));
    }
    return run_scan(dev, line.common, line.scan, watch);
}

} // namespace

// A row's function stores the value in the CommandLine and returns false to refuse it. A range
// stands in the help, in the error text and in the function, so a change has to reach all three.
// The table is built at the first call and lives until the program ends, so references into it
// stay valid.
const std::vector<Option> &common_options()
{
    // Read for the default in the help of --timeout, which so follows the struct. The defaults of
    // --ep-in, --ep-out and --interface are written out in their help texts and have to be changed
    // there by hand.
    static const CommonOptions c;
    // --lib stores its value first and tests it after, so an empty path is refused with lib
    // already overwritten. --help and --version set the same field, so the one handled last stays.
    static const std::vector<Option> table = {
        {"lib", "PATH", "transport library to load (default: the one installed beside vkscan, then the loader's search)",
         "--lib needs a path", [](const std::string &v, CommandLine *l) { return !(l->common.lib = v).empty(); }},
        {"log", nullptr, "the library's messages on standard error", "",
         [](const std::string &, CommandLine *l) { return l->common.log = true; }},
        {"timeout", "MS",
         "a Read gives up after MS ms without data, 1 to 86400000 (default " + std::to_string(c.timeout_ms) + ")",
         "--timeout needs milliseconds (1 to 86400000)",
         [](const std::string &v, CommandLine *l) { return number(v, 1, 86400000, &l->common.timeout_ms); }},
        {"ep-in", "N", "USB bulk IN endpoint address, 0x81 to 0x8f (default 0x81)",
         "--ep-in needs a bulk IN endpoint address (0x81 to 0x8f: bit 7 set; the scanner's is 0x81)",
         [](const std::string &v, CommandLine *l) { return endpoint(v, true, &l->common.ep_in); }},
        {"ep-out", "N", "USB bulk OUT endpoint address, 0x01 to 0x0f (default 0x02)",
         "--ep-out needs a bulk OUT endpoint address (0x01 to 0x0f: bit 7 clear; the scanner's is 0x02)",
         [](const std::string &v, CommandLine *l) { return endpoint(v, false, &l->common.ep_out); }},
        {"interface", "N", "USB interface number, 0 to 255 (default 0)", "--interface needs a number (0 to 255)",
         [](const std::string &v, CommandLine *l) { return number(v, 0, 255, &l->common.interface); }},
        {"help", nullptr, "this help (after a command: that command's)", "",
         [](const std::string &, CommandLine *l) { return (l->ask = CommandLine::Ask::Help), true; }, false, false,
         'h'},
        {"version", nullptr, "the version of vkscan", "",
         [](const std::string &, CommandLine *l) { return (l->ask = CommandLine::Ask::Version), true; }},
    };
    return table;
}

// list and doctor share list_net and list_usb but read them differently: both set means everything
// to list, while doctor then still leaves out SANE unless --sane is given too.
const std::vector<Command> &commands()
{
    static const ScanOptions s;
    // Shared by status and scan, whose functions read operands[0] through device_operand().
    static const Option device = {"DEVICE", "DEVICE",
                                  "net:A.B.C.D (IPv4 address) or usb:N (USB device address, as list shows)", "",
                                  nullptr};
    // --rate starts at 1 because 0 in its field means the scanner's own rate. --request ends at 1u
    // << 30 = 1073741824. --size fills two fields from one value: 640x480 gives width 640 and
    // height 480.
    static const std::vector<Command> table = {
        {"list", "table of the scanners found",
         {
             {"net", nullptr, "network scanners", "",
              [](const std::string &, CommandLine *l) { return l->list_net = true; }},
             {"usb", nullptr, "USB scanners", "", [](const std::string &, CommandLine *l) { return l->list_usb = true; },
              true},
             {"all", nullptr, "both kinds (the default; --net --usb is the same)", "",
              [](const std::string &, CommandLine *l) { return l->list_net = l->list_usb = true; }, true},
         },
         list_command},
        {"status", "the status record of a scanner, error bits decoded", {}, status_command, device},
        {"probe", "is there a scanner at this IPv4 address (TryConnetToip)", {}, probe_command,
         {"ADDRESS", "ADDRESS", "A.B.C.D, a bare IPv4 address", "", nullptr}},
        {"scan", "one scan job, the image as PNG",
         {
             {"size", "WxH",
              "image size, each side 1 to 16384 (default " + std::to_string(s.width) + "x" +
                  std::to_string(s.height) + ")",
              "--size needs WIDTHxHEIGHT, each 1 to 16384",
              [](const std::string &v, CommandLine *l) { return parse_size(v, &l->scan.width, &l->scan.height); }},
             {"request", "BYTES",
              "bytes asked of each Read, 1 to 1073741824 (default " + std::to_string(s.request) + ")",
              "--request needs a byte count (1 to 1073741824)",
              [](const std::string &v, CommandLine *l) { return number(v, 1, 1u << 30, &l->scan.request); }},
             {"rate", "BYTES/S", "rate asked of the scanner, 1 to 4294967295 (default: the scanner's own)",
              "--rate needs bytes per second (1 to 4294967295)",
              [](const std::string &v, CommandLine *l) { return number(v, 1, 0xffffffffu, &l->scan.rate); }},
             {"output", "FILE.png", "the image as a PNG file, - for standard output (default " + s.png + ")",
              "-o needs a file name", [](const std::string &v, CommandLine *l) { return !(l->scan.png = v).empty(); },
              false, false, 'o'},
             {"raw", "FILE", "the image bytes as received, too, - for standard output (default: none)",
              "--raw needs a file name",
              [](const std::string &v, CommandLine *l) { return !(l->scan.raw = v).empty(); }},
         },
         scan_command, device, nullptr, "[scan options]"},
        {"doctor", "why a scanner is not found: one line per finding, with what to do",
         {
             {"net", nullptr, "the network check only (may be combined with the others)", "",
              [](const std::string &, CommandLine *l) { return l->list_net = true; }},
             {"usb", nullptr, "the USB check only", "",
              [](const std::string &, CommandLine *l) { return l->list_usb = true; }},
             {"sane", nullptr, "the SANE check only", "",
              [](const std::string &, CommandLine *l) { return l->doctor_sane = true; }},
         },
         doctor_command,
         {"ADDRESS", "ADDRESS", "A.B.C.D, a bare IPv4 address", "", nullptr, false, true},
         nullptr},
    };
    return table;
}

} // namespace vk::vkscan
