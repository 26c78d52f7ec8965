#include "tools/vksim/vksim_options.h"

#include <cstring>

#include "tools/cli/help_layout.h"
#include "tools/cli/number_arg.h"

namespace vk::vksim {
namespace {

// Each function returns whether the value was acceptable, and false leads to the row's error text.
// Values are checked before anything is stored, so a rejected one leaves Options as it was.
// --model appends, so repeated models keep their order.
const OptionDef kSimOptions[] = {
    {"scanners", "N", "number of simulated scanners, 1 to 200 (default 1)", "--scanners needs a count (1 to 200)",
     [](const std::string &v, Options *o) {
         std::uint64_t n = 0;
         // The comma expression yields true whatever number was stored; the bare assignment would
         // yield the number itself. The range check guarantees that the cast to int loses nothing.
         return vk::cli::parse_number(v, 1, 200, &n) && (o->sim.scanners = static_cast<int>(n), true);
     }},
    {"model", "TEXT", "model text of the device ID and status reply (default \"QM F410TKJv\")",
     "--model needs a text",
     [](const std::string &v, Options *o) { return !v.empty() && (o->sim.models.push_back(v), true); }},
    {"rate", "BYTES/S", "image rate when a scan asks for none, 1 to 4294967295 (default: no limit)",
     "--rate needs bytes per second (1 to 4294967295)",
     [](const std::string &v, Options *o) {
         std::uint64_t n = 0;
         // Zero is refused here because a rate of 0 means no limit, which is what leaving the
         // option out gives.
         return vk::cli::parse_number(v, 1, 0xffffffffu, &n) && (o->sim.rate = static_cast<std::uint32_t>(n), true);
     }},
    {"high-error", "N", "HighErrorCode of the status replies, 0 to 255 (default 0)",
     "--high-error needs a byte value (0 to 255)",
     [](const std::string &v, Options *o) {
         std::uint64_t n = 0;
         // Here the trailing true matters: --high-error 0 is valid, but the assignment alone would
         // evaluate to 0 and be taken for a bad value. The limit of 255 makes the narrowing to one
         // byte exact.
         return vk::cli::parse_number(v, 0, 255, &n) && (o->sim.high_error = static_cast<std::uint8_t>(n), true);
     }},
    {"image", "chart|noise[:SEED]",
     "what the scanners scan: the test chart (the default) or seeded\n"
     "pseudo-random noise that does not compress (seed 1 unless given)",
     "--image needs chart, noise or noise:SEED (SEED 0 to 18446744073709551615)",
     [](const std::string &v, Options *o) {
         if (v == "chart")
             return !(o->sim.image.noise = false);
         if (v == "noise")
             return o->sim.image = {true, 1}, true;
         std::uint64_t seed = 0;
         // For "noise:7" the prefix matches at position 0, substr(6) leaves "7" and the image
         // becomes {true, 7}. The && chain stops before the assignment when the number is bad.
         return v.rfind("noise:", 0) == 0 && vk::cli::parse_number(v.substr(6), 0, UINT64_MAX, &seed) &&
                (o->sim.image = {true, seed}, true);
     }},
    {"pages", "N", "the scanners have a document feeder holding N pages, 0 to 100000\n"
                   "(default: no feeder)",
     "--pages needs a page count (0 to 100000)",
     [](const std::string &v, Options *o) {
         std::uint64_t n = 0;
         // present is set separately from the count so that --pages 0 means a feeder with no
         // paper, which differs from no feeder at all.
         return vk::cli::parse_number(v, 0, 100000, &n) &&
                (o->sim.feeder.present = true, o->sim.feeder.pages = static_cast<std::uint32_t>(n), true);
     }},
    {"jam", "K", "feeder page K (from 1) jams, 1 to 100000 (default: none)", "--jam needs a page number (1 to 100000)",
     [](const std::string &v, Options *o) {
         std::uint64_t n = 0;
         // Counting starts at 1 because run_usb reads a jam page of 0 as no jam.
         return vk::cli::parse_number(v, 1, 100000, &n) && (o->sim.feeder.jam_page = static_cast<std::uint32_t>(n), true);
     }},
    {"vanish-after", "BYTES",
     "after BYTES image bytes of a job the scanner vanishes (network: the\n"
     "connection is reset; USB: the device is unplugged)",
     "--vanish-after needs a byte count (0 to 4294967295)",
     [](const std::string &v, Options *o) {
         std::uint64_t n = 0;
         // Zero is a real limit here, not "off"; run_usb recognises the unset case by
         // kNeverVanish.
         return vk::cli::parse_number(v, 0, 0xffffffffu, &n) && (o->sim.vanish_after = n, true);
     }},
    {"quiet", nullptr, "no line about the simulated scanners on standard error", "",
     [](const std::string &, Options *o) { return o->quiet = true; }},
    {"traffic", nullptr, "when COMMAND ends, one line on standard error: what the scanners received and sent", "",
     [](const std::string &, Options *o) { return o->traffic = true; }},
};

// --strict and --loose write the same flag, so the later one on the command line wins.
const OptionDef kSessionOptions[] = {
    {"out", "FILE",
     "the session file written (default session.vks); an older session\n"
     "in it goes when COMMAND starts",
     "--out needs a file name", [](const std::string &v, Options *o) { return !v.empty() && (o->out = v, true); }},
    {"compress", nullptr,
     "write the session through zstd (also when FILE ends in .zst);\n"
     "zstd -dc FILE gives its text",
     "", [](const std::string &, Options *o) { return o->compress = true; }},
    {"strict", nullptr,
     "(the default) the recorded pauses and packets are kept, and the\n"
     "order of control requests is checked",
     "", [](const std::string &, Options *o) { return !(o->loose = false); }},
    {"loose", nullptr,
     "the timing and the chunking of reads may differ while the bytes\n"
     "agree",
     "", [](const std::string &, Options *o) { return o->loose = true; }, true},
    // replay's operand
    {"FILE", "FILE", "the recorded session (as vksim record writes it)", "no session FILE given",
     [](const std::string &v, Options *o) { return !v.empty() && (o->session = v, true); }},
};

// Returns a copy, so callers may alter the row without touching the table. An unknown name gives a
// row whose name is null, the same mark by which a Subcommand says it has no operand.
OptionDef named(const OptionDef *defs, std::size_t count, const std::string &name)
{
    for (std::size_t i = 0; i < count; ++i)
        if (name == defs[i].name)
            return defs[i];
    return {nullptr, nullptr, nullptr, nullptr, nullptr};
}

// "net, usb, record or replay"
std::string mode_names(const std::vector<Subcommand> &table)
{
    std::string out;
    // The first name gets no separator and the last gets " or ", so two names give "a or b" and a
    // single one stands alone.
    for (std::size_t i = 0; i < table.size(); ++i)
        out += std::string(i == 0 ? "" : i + 1 == table.size() ? " or " : ", ") + table[i].name;
    return out;
}

// The leading space lets the hint be appended straight to an error text, as in "... (see vksim
// record --help)". A null sub points to the general help.
std::string see(const Subcommand *sub)
{
    return std::string(" (see vksim ") + (sub ? std::string(sub->name) + " " : "") + "--help)";
}

// What follows the options (args from optind on): COMMAND, after "--",
// for a subcommand that takes one; and the operand, if the subcommand has
// one, must have been given.
bool take_command(const Subcommand *sub, int count, char **args, bool operand_given, Options *o, std::string *error)
{
    const bool dashes = optind > 1 && std::strcmp(args[optind - 1], "--") == 0;
    if (!sub->takes_command && optind < count && operand_given && !dashes) {
        *error = std::string(sub->name) + " takes one " + sub->operand.name + " ('" + args[optind] +
                 "' is a second one)" + see(sub);
        return false;
    }
    if (!sub->takes_command && optind < count) {
        *error = std::string("'") + args[optind] + "' is no option" + see(sub);
        return false;
    }
    if (optind < count && !dashes) {
        *error = std::string("'") + args[optind] + "' is no option: COMMAND goes after '--'" + see(sub);
        return false;
    }
    if (sub->operand.name && !operand_given) {
        *error = sub->operand.needs.text + see(sub);
        return false;
    }
    o->command.assign(args + optind, args + count);
    if (o->command.empty() && sub->takes_command) {
        *error = "no COMMAND after '--'" + see(sub);
        return false;
    }
    return true;
}

} // namespace

OptionDef sim_option(const std::string &name)
{
    return named(kSimOptions, std::size(kSimOptions), name);
}

OptionDef session_option(const std::string &name)
{
    return named(kSessionOptions, std::size(kSessionOptions), name);
}

// def is taken by value, so one subcommand can reword a shared option while the others keep the
// table's text.
OptionDef described(OptionDef def, const char *help)
{
    def.help = help;
    return def;
}

OptionDef repeated(OptionDef def)
{
    def.repeats = true;
    return def;
}

bool parse_options(int argc, char **argv, const std::vector<Subcommand> &table, Options *o,
                   const Subcommand **chosen, std::string *error)
{
    *chosen = nullptr;
    const std::string first = argc > 1 ? argv[1] : "";
    // Only the first word is tested here; a later --help goes through the parser. *chosen stays
    // null, which selects the general help.
    if (first == "-h" || first == "--help")
        return o->help = true;
    if (first == "--version")
        return o->version = true;
    for (const Subcommand &s : table)
        if (first == s.name)
            *chosen = &s;
    if (*chosen == nullptr) {
        *error = (first.empty() ? "no mode given (" : "unknown mode '" + first + "' (") + mode_names(table) +
                 "; see vksim --help)";
        return false;
    }
    const Subcommand *sub = *chosen;

    // --help stands for the subcommand's help, not shown as its option.
    static const OptionDef help = {"help", nullptr, "", "",
                                   [](const std::string &, Options *v) { return v->help = true; }, false, false,
                                   'h'};
    // The rows are pointers into sub->options and to the static help row, so the table must stay
    // unchanged while the parser is in use.
    std::vector<const OptionDef *> rows;
    for (const OptionDef &d : sub->options)
        rows.push_back(&d);
    rows.push_back(&help);
    // argv[1] (the subcommand) takes argv[0]'s place; "+": stop at COMMAND.
    vk::cli::OptionParser<Options> parser(rows, "+:");
    char **args = argv + 1;
    const int count = argc - 1;
    bool operand_given = false;
    for (;;) {
        const auto step = parser.next(count, args, o, error);
        if (step == vk::cli::OptionParser<Options>::Step::End) {
            // Stopped at an argument that is no option: the subcommand's
            // operand, once; the options may go on after it.
            const bool dashes = optind > 1 && std::strcmp(args[optind - 1], "--") == 0;
            // Words after "--" belong to COMMAND and are never taken as the operand. With "replay
            // a b" the second word ends the loop too, and take_command then reports 'b' as
            // misplaced.
            if (dashes || optind >= count || !sub->operand.name || operand_given)
                break;
            if (!sub->operand.apply(args[optind], o)) {
                *error = sub->operand.needs.text + see(sub);
                return false;
            }
            operand_given = true;
            // Moves getopt past the operand; otherwise the next call would stop at the same word
            // and options after it would go unread.
            ++optind;
            continue;
        }
        if (step == vk::cli::OptionParser<Options>::Step::Failed) {
            *error += see(sub);
            return false;
        }
        // Returns before take_command, so "vksim usb --help" needs neither an operand nor a
        // COMMAND. An error in an earlier option is still reported first.
        if (o->help)
            return true;
    }
    return take_command(sub, count, args, operand_given, o, error);
}

std::string help_text(const std::vector<Subcommand> &table, const Subcommand *sub)
{
    auto synopsis = [](const Subcommand &s) {
        return "vksim " + vk::cli::synopsis(s) + (s.takes_command ? " -- COMMAND..." : "");
    };
    std::string out;
    if (sub == nullptr) {
        out = "usage:";
        // out equals "usage:" only before the first row is added; later rows get seven spaces, the
        // width of "usage: ", so the synopses line up.
        for (const Subcommand &s : table)
            out += std::string(out == "usage:" ? " " : "       ") + synopsis(s) + "\n";
        out += "       vksim session info FILE | vksim session diff A B\n"
               "       vksim --help | --version\n"
               "\nRuns COMMAND against simulated scanners, never in the machine's own network,\n"
               "or records what COMMAND exchanges with the scanners and replays it.\n"
               "'vksim MODE --help' describes a mode and its options.\n"
               "\nexit status: COMMAND's (128 + signal when it was killed), 3 when a replayed\n"
               "COMMAND left the session, 1 when the simulation cannot be set up, the session\n"
               "cannot be read or COMMAND cannot be started, 2 for a bad command line\n";
        return out;
    }
    out = "usage: " + synopsis(*sub) + "\n" + sub->what + "\n\n";
    if (sub->operand.name)
        out += vk::cli::help_item(sub->operand.name, sub->operand.help.text, 22) + "\n";
    out += "options:\n" + vk::cli::option_items(sub->options, 22);
    out += std::string("\n") +
           (sub->exit_status ? sub->exit_status
                             : "exit status: COMMAND's (128 + signal when it was killed), 1 when the simulation\n"
                               "cannot be set up or COMMAND cannot be started, 2 for a bad command line\n");
    return out;
}

} // namespace vk::vksim
