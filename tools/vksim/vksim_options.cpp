#include "vksim_options.h"

#include <cerrno>
#include <cstdlib>

namespace vksim {
namespace {

bool number(const char *text, unsigned long long min, unsigned long long max, unsigned long long *out)
{
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    const std::string t = text;
    const unsigned long long v = std::strtoull(text, &end, t.rfind("0x", 0) == 0 ? 16 : 10);
    if (errno || *end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

bool parse_options(int argc, char **argv, Options *o, std::string *error)
{
    int i = 1;
    if (i < argc && (std::string(argv[i]) == "-h" || std::string(argv[i]) == "--help")) {
        o->help = true;
        return true;
    }
    const std::string mode = i < argc ? argv[i++] : "";
    if (mode == "net")
        o->mode = Mode::Net;
    else if (mode == "usb")
        o->mode = Mode::Usb;
    else {
        *error = mode.empty() ? "no mode given (net or usb; see vksim --help)"
                              : "unknown mode '" + mode + "' (net or usb; see vksim --help)";
        return false;
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        if (arg == "--") {
            o->command.assign(argv + i + 1, argv + argc);
            break;
        } else if (arg == "--scanners" && o->mode == Mode::Net) {
            if (!number(value, 1, 200, &n))
                return *error = "--scanners needs a count (1 to 200)", false;
            o->sim.scanners = static_cast<int>(n);
            ++i;
        } else if (arg == "--model") {
            if (!value || !*value)
                return *error = "--model needs a text", false;
            o->sim.models.emplace_back(value);
            ++i;
        } else if (arg == "--rate") {
            if (!number(value, 1, 0xffffffffull, &n))
                return *error = "--rate needs bytes per second (1 to 4294967295)", false;
            o->sim.rate = static_cast<std::uint32_t>(n);
            ++i;
        } else if (arg == "--high-error") {
            if (!number(value, 0, 255, &n))
                return *error = "--high-error needs a byte value (0 to 255)", false;
            o->sim.high_error = static_cast<std::uint8_t>(n);
            ++i;
        } else if (arg == "--quiet") {
            o->quiet = true;
        } else {
            return *error = "unknown option '" + arg + "' (see vksim --help)", false;
        }
    }
    if (o->command.empty())
        return *error = "no COMMAND after '--' (see vksim --help)", false;
    return true;
}

} // namespace vksim
