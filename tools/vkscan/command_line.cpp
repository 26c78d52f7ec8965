/*
 * Turns argv into a CommandLine in two passes, and builds the help text from the same option and
 * command tables. The first pass takes the common options up to the first operand, which names the
 * command; the second takes the rest with that command's options added. Both passes fill the same
 * CommandLine, so a common option given after the command overrides the same one before it.
 * Operands are collected here but not counted or interpreted.
 */
#include "tools/vkscan/command_line.h"

#include <algorithm>
#include <cctype>

#include "tools/cli/help_layout.h"

namespace vk::vkscan {
namespace {

using Parser = vk::cli::OptionParser<CommandLine>;

// The options getopt takes: every command's, and command's own after them.
std::vector<const Option *> accepted(const Command *command)
{
    // The rows point into the tables themselves, so command has to be an entry that outlives the
    // parser, as those of commands() do.
    std::vector<const Option *> rows;
    for (const Option &o : common_options())
        rows.push_back(&o);
    if (command != nullptr)
        for (const Option &o : command->options)
            rows.push_back(&o);
    return rows;
}

// Runs getopt_long over argv[0..argc) with the options of command (only
// the common ones when it is null). in_order: stop at the first operand.
// Returns "" or the error; *next is the first operand left.
std::string run_getopt(int argc, char **argv, const Command *command, bool in_order, CommandLine *line, int *next)
{
    // A leading '+' makes GNU getopt stop at the first operand; without it, operands are moved
    // behind the options. The ':' asks for a missing value to be told apart from an unknown
    // option.
    Parser parser(accepted(command), in_order ? "+:" : ":");
    std::string error;
    for (;;) {
        const Parser::Step step = parser.next(argc, argv, line, &error);
        if (step == Parser::Step::End)
            break;
        if (step == Parser::Step::Failed)
            return error + see_help(command ? command->name : "");
    }
    *next = optind;
    return "";
}

// The lines that say what the operands of commands are, one per name.
std::string operand_lines(const std::vector<const Command *> &which)
{
    std::vector<std::string> seen;
    std::string out;
    for (const Command *c : which) {
        // Commands can share an operand name: status and scan both take DEVICE, which the general
        // help should explain once.
        if (!c->operand.name || std::find(seen.begin(), seen.end(), c->operand.name) != seen.end())
            continue;
        seen.emplace_back(c->operand.name);
        out += std::string(c->operand.name) + ": " + c->operand.help.text + "\n";
    }
    return out.empty() ? out : "\n" + out;
}

} // namespace

// The pointer leads into the static table of commands() and stays valid; null means no such name.
const Command *find_command(const std::string &name)
{
    for (const Command &c : commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

std::string see_help(const std::string &command)
{
    return " (see vkscan " + (command.empty() ? std::string() : command + " ") + "--help)";
}

std::string parse_command_line(int argc, char **argv, CommandLine *line)
{
    int next = argc;
    if (std::string error = run_getopt(argc, argv, nullptr, true, line, &next); !error.empty())
        return error;
    // Checked before the command is looked for, so --version works alone and line->command stays
    // empty.
    if (line->ask == CommandLine::Ask::Version)
        return "";
    // A bare --help is complete without a command; anything else needs one.
    if (next >= argc)
        return line->ask == CommandLine::Ask::Help ? "" : "no command given" + see_help("");
    line->command = argv[next];
    const Command *command = find_command(line->command);
    if (command == nullptr)
        return "unknown command '" + line->command + "'" + see_help("");
    if (line->ask == CommandLine::Ask::Help)
        return ""; // "vkscan --help COMMAND": that command's help
    // The command's own options and operands, in any order.
    std::vector<char *> rest(argv + next, argv + argc);
    // rest begins with the command name, which takes the place of the program name that getopt
    // skips. The null stands where argv[argc] would be and is left out of the count, hence the
    // size() - 1.
    rest.push_back(nullptr);
    int first = 0;
    if (std::string error = run_getopt(static_cast<int>(rest.size() - 1), rest.data(), command, false, line, &first);
        !error.empty())
        return error;
    // By now the options have been moved to the front: "scan usb:3 --raw f" leaves usb:3 as the
    // one operand.
    for (int i = first; i < static_cast<int>(rest.size() - 1); ++i)
        line->operands.emplace_back(rest[static_cast<std::size_t>(i)]);
    return "";
}

bool help_text(const std::string &command, std::string *text)
{
    std::string out;
    std::vector<const Command *> described;
    if (command.empty()) {
        out = "usage: vkscan [options] COMMAND [command options] [operands]\n\ncommands:\n";
        for (const Command &c : commands()) {
            out += vk::cli::help_item(vk::cli::synopsis(c), c.what, 30);
            described.push_back(&c);
        }
        out += "\n'vkscan COMMAND --help' shows a command's own options.\n";
    } else {
        const Command *c = find_command(command);
        if (c == nullptr)
            return false;
        std::string what = c->what;
        // toupper is undefined for negative values other than EOF, so the char goes through
        // unsigned char first.
        what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
        out = "usage: vkscan [options] " + vk::cli::synopsis(*c) + "\n" + what + ".\n";
        if (!c->options.empty())
            out += "\n" + command + " options:\n" + vk::cli::option_items(c->options, 22);
        described.push_back(c);
    }
    out += operand_lines(described);
    out += "\noptions (before or after the command):\n" + vk::cli::option_items(common_options(), 22) +
           "\nexit status: 0 ok, 1 failed, 2 usage, 3 library, 4 no such scanner, 5 output file,\n"
           "             130 cancelled by SIGINT, 143 by SIGTERM\n";
    *text = out;
    // *text is written on this path alone; an unknown command leaves it as it was.
    return true;
}

} // namespace vk::vkscan
