// The help of a command table (command_table.h): the same layout in every
// tool, an item's name in a column and its text beside it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "tools/cli/command_table.h"

namespace vk::cli {

// "  NAME" padded to column and text after it (NAME longer: text on the
// next line); each further line of text starts at column too.
std::string help_item(const std::string &name, const std::string &text, std::size_t column);

// How an option reads in a list: "--name ARG", "-o, --output ARG", or
// "-o ARG" for a one-letter option.
std::string option_heading(const char *name, const char *arg, char letter);

// How it reads in a synopsis: "--name ARG", "-o ARG".
std::string option_usage(const char *name, const char *arg, char letter);

template <class Values>
std::string option_heading(const OptionRow<Values> &row)
{
    return option_heading(row.name, row.arg, row.letter);
}

// The options in a synopsis: " [--a X] [--b|--c] [--d Y]...".
template <class Values>
std::string options_synopsis(const std::vector<OptionRow<Values>> &rows)
{
    std::string out;
    for (const OptionRow<Values> &o : rows) {
        const std::string opt = option_usage(o.name, o.arg, o.letter);
        if (o.joins_previous && !out.empty() && out.back() == ']')
            out.insert(out.size() - 1, "|" + opt);
        else
            out += " [" + opt + (o.repeats ? "]..." : "]");
    }
    return out;
}

// "NAME OPERAND [options]" of one command.
template <class Values, class Run>
std::string synopsis(const CommandRow<Values, Run> &c)
{
    std::string out = c.name;
    if (c.operand.name)
        out += c.operand.repeats ? std::string(" [") + c.operand.name + "...]" : std::string(" ") + c.operand.name;
    return out + (c.options_synopsis ? std::string(" ") + c.options_synopsis : options_synopsis(c.options));
}

// One help_item per option.
template <class Values>
std::string option_items(const std::vector<OptionRow<Values>> &rows, std::size_t column)
{
    std::string out;
    for (const OptionRow<Values> &o : rows)
        out += help_item(option_heading(o), o.help.text, column);
    return out;
}

} // namespace vk::cli
