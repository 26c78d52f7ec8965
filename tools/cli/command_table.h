// A tool's command line as a table: a row for each command (its operand,
// its options, the function that runs it) and a row for each option (the
// parser of its value, its help line with the default, the error for a
// missing or bad value). vkscan and vksim read their command lines and
// write their help from such tables; a new option is one row.
#pragma once

#include <getopt.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/cli/option_error.h"

namespace vk::cli {

// A row's text: a literal (null: none) or one made at start-up (a help
// line that names a default taken from the code).
struct Text {
    Text(const char *s = nullptr) : text(s ? s : "") {}
    Text(std::string s) : text(std::move(s)) {}
    std::string text;
};

// One option of a command, or a command's operand (then name is how the
// help calls it and needs is the error when it is missing).
template <class Values>
struct OptionRow {
    const char *name; // the long name, without "--"
    const char *arg;  // the value's name in the help; null: it takes none
    Text help;        // its help line(s)
    Text needs;       // the error for a missing or bad value
    bool (*apply)(const std::string &value, Values *v); // stores the value; false: a bad one
    bool joins_previous = false; // synopsis: the other choice of the row before ("[--strict|--loose]")
    bool repeats = false;        // synopsis: one that may be given again ("[--model TEXT]...")
    char letter = 0;             // its one-letter form ("-o"); 0: none
};

template <class Values, class Run = int (*)(const Values &)>
struct CommandRow {
    const char *name;
    const char *what; // what it does, for the help
    std::vector<OptionRow<Values>> options;
    Run run;
    OptionRow<Values> operand = {nullptr, nullptr, {}, {}, nullptr}; // none when name is null
    const char *exit_status = nullptr; // its own exit status text; null: the tool's
    const char *options_synopsis = nullptr; // the synopsis shows this in place of the options ("[scan options]")
    bool takes_command = true;              // vksim: false for a mode without "-- COMMAND..." (import, export)
};

// getopt_long over a list of option rows: a row's value is its letter, or
// 256 plus its place in the list.
template <class Values>
class OptionParser {
public:
    enum class Step { End, Applied, Failed };

    // mode: the start of getopt's short options ("+:" to stop at the first
    // operand, ":" to take options and operands in any order). Making one
    // starts getopt's scan afresh, its own messages off.
    OptionParser(std::vector<const OptionRow<Values> *> rows, const char *mode) : rows_(std::move(rows)), shorts_(mode)
    {
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            const OptionRow<Values> &r = *rows_[i];
            longs_.push_back({r.name, r.arg ? required_argument : no_argument, nullptr, id_of(i)});
            if (r.letter)
                shorts_ += std::string(1, r.letter) + (r.arg ? ":" : "");
        }
        longs_.push_back({nullptr, 0, nullptr, 0});
        opterr = 0;
        optind = 0; // 0: a full re-initialisation of getopt's state
    }

    // One call of getopt_long over argv[0..argc): End when the options
    // end (optind: the first argument left), Applied when it stored one,
    // Failed with *error (an unknown option, a missing or bad value).
    Step next(int argc, char **argv, Values *values, std::string *error)
    {
        const int id = getopt_long(argc, argv, shorts_.c_str(), longs_.data(), nullptr);
        if (id == -1)
            return Step::End;
        if (id == '?') {
            *error = refused_option(argv, shorts_);
            return Step::Failed;
        }
        const OptionRow<Values> *row = row_of(id == ':' ? optopt : id);
        if (row == nullptr || id == ':' || !row->apply(optarg ? optarg : "", values)) {
            *error = row ? row->needs.text : std::string("an option lacks its value");
            return Step::Failed;
        }
        return Step::Applied;
    }

private:
    int id_of(std::size_t i) const { return rows_[i]->letter ? rows_[i]->letter : static_cast<int>(256 + i); }
    const OptionRow<Values> *row_of(int id) const
    {
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (id_of(i) == id)
                return rows_[i];
        return nullptr;
    }
    std::vector<const OptionRow<Values> *> rows_;
    std::vector<option> longs_;
    std::string shorts_;
};

} // namespace vk::cli
