// Command line of vksim.
#pragma once

#include <string>
#include <vector>

#include "net_simulation.h"

namespace vksim {

enum class Mode { Net, Usb };

struct Options {
    Mode mode = Mode::Net;
    SimOptions sim;
    bool quiet = false; // --quiet: no line about the scanners on stderr
    bool help = false;
    std::vector<std::string> command;
};

// False with a one-line *error for a bad command line.
bool parse_options(int argc, char **argv, Options *o, std::string *error);

// `vksim usb` (usb_simulation.cpp).
int run_usb(const Options &o);

} // namespace vksim
