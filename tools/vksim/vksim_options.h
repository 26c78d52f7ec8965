// Command line of vksim: "vksim SUBCOMMAND [OPERAND] [options] -- COMMAND...".
// Each subcommand is one row of a table (main.cpp) with its own options,
// so that a new one is a new row and the function that runs it.
#pragma once

#include <string>
#include <vector>

#include "tools/vksim/capture_args.h"
#include "tools/cli/command_table.h"
#include "tools/vksim/sim_options.h"

namespace vk::vksim {

struct Options {
    SimOptions sim;
    bool quiet = false;   // --quiet: no line about the scanners (or the session) on stderr
    bool traffic = false; // --traffic: what the scanners received and sent, at the end
    std::string out = "session.vks"; // record --out: the session file written
    bool compress = false;           // record --compress (also a name ending in .zst)
    std::string session;             // replay FILE: the session file played
    bool loose = false;              // replay --loose (--strict: false)
    CaptureArgs capture;             // import and export
    bool help = false;
    bool version = false;
    std::vector<std::string> command;
};

// One option of a subcommand (tools/cli/command_table.h): its long name,
// its value's name (null: it takes none), a help line, the error text for
// a missing or bad value and the function that stores the value (false: bad
// value). joins_previous: the synopsis shows it as the other choice of the
// option before it ("[--strict|--loose]"); repeats: as one that may be
// given again ("[--model TEXT]...").
using OptionDef = vk::cli::OptionRow<Options>;

// A subcommand: its name, a few lines for the help, its options, the
// function that runs it, an argument before the options (name: how the
// help calls it, needs: the error when it is missing; none when name is
// null) and its own exit status text (null: the simulators').
using Subcommand = vk::cli::CommandRow<Options>;

// The options shared by the simulators, by name ("scanners", "model",
// "rate", "high-error", "pages", "jam", "vanish-after", "quiet", "traffic").
OptionDef sim_option(const std::string &name);
// The options of record and replay, by name ("out", "strict", "loose"),
// and replay's operand ("FILE").
OptionDef session_option(const std::string &name);
// def with another help line.
OptionDef described(OptionDef def, const char *help);
// def shown as one that may be given again.
OptionDef repeated(OptionDef def);

// Parses argv against the table. False with a one-line *error for a bad
// command line; *chosen is the subcommand (null with --help/--version).
bool parse_options(int argc, char **argv, const std::vector<Subcommand> &table, Options *o,
                   const Subcommand **chosen, std::string *error);

// The help of vksim (sub null) or of one subcommand.
std::string help_text(const std::vector<Subcommand> &table, const Subcommand *sub);

// The options of import and export by name ("o", "host", "device",
// "allow-gaps", "usb-id", "packet", "serial") and their operands
// ("CAPTURE", "SESSION") (capture_args.cpp).
OptionDef capture_option(const std::string &name);

// `vksim usb` (usb_simulation.cpp).
int run_usb(const Options &o);

} // namespace vk::vksim
