// The command table both tools read their command lines from: how an
// option row is parsed in its long and one-letter forms, and how the help
// lays rows out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cli/command_table.h"
#include "tools/cli/help_layout.h"

namespace {

struct Values {
    std::string out;
    int count = 0;
    bool flag = false;
};

using Row = vk::cli::OptionRow<Values>;
using Parser = vk::cli::OptionParser<Values>;

const std::vector<Row> &rows()
{
    static const std::vector<Row> table = {
        {"output", "FILE", "where it goes", "-o needs a file name",
         [](const std::string &v, Values *x) { return !(x->out = v).empty(); }, false, false, 'o'},
        {"count", "N", "how many", "--count needs a number",
         [](const std::string &v, Values *x) { return v == "1" || v == "2" ? (x->count = v[0] - '0', true) : false; }},
        {"flag", nullptr, "a switch", "", [](const std::string &, Values *x) { return x->flag = true; }},
    };
    return table;
}

// Parses args (after a program name) with every row; the error, or "".
std::string parse(std::vector<std::string> args, Values *values, const char *mode = ":")
{
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<const Row *> list;
    for (const Row &r : rows())
        list.push_back(&r);
    Parser parser(list, mode);
    std::string error;
    for (;;) {
        const Parser::Step step = parser.next(static_cast<int>(argv.size() - 1), argv.data(), values, &error);
        if (step == Parser::Step::End)
            return "";
        if (step == Parser::Step::Failed)
            return error;
    }
}

TEST(CommandTable, ParsesEachFormOfARowAndSaysItsError)
{
    struct Case {
        std::vector<std::string> args;
        const char *error; // "" when it parses
        const char *out;
        int count;
        bool flag;
    } cases[] = {
        {{"-o", "a.png"}, "", "a.png", 0, false},
        {{"-ob.png"}, "", "b.png", 0, false},
        {{"--output", "c.png", "--count=2", "--flag"}, "", "c.png", 2, true},
        {{"--out=d.png", "--co", "1"}, "", "d.png", 1, false},
        {{"-o"}, "-o needs a file name", "", 0, false},
        {{"--output="}, "-o needs a file name", "", 0, false},
        {{"--count", "3"}, "--count needs a number", "", 0, false},
        {{"--count"}, "--count needs a number", "", 0, false},
        {{"-x"}, "unknown option '-x'", "", 0, false},
        {{"--nope"}, "unknown option '--nope'", "", 0, false},
        {{"--flag=1"}, "--flag takes no value", "", 0, false},
    };
    for (const Case &c : cases) {
        Values v;
        const std::string error = parse(c.args, &v);
        const std::string what = c.args.front();
        EXPECT_EQ(error, c.error) << what;
        if (*c.error == '\0') {
            EXPECT_EQ(v.out, c.out) << what;
            EXPECT_EQ(v.count, c.count) << what;
            EXPECT_EQ(v.flag, c.flag) << what;
        }
    }
}

TEST(CommandTable, StopsAtTheFirstOperandOnlyWhenAskedTo)
{
    Values in_order;
    EXPECT_EQ(parse({"--flag", "operand", "--count", "2"}, &in_order, "+:"), "");
    EXPECT_TRUE(in_order.flag);
    EXPECT_EQ(in_order.count, 0);

    Values any_order;
    EXPECT_EQ(parse({"--flag", "operand", "--count", "2"}, &any_order, ":"), "");
    EXPECT_EQ(any_order.count, 2);
}

TEST(HelpLayout, PutsTheTextInItsColumn)
{
    EXPECT_EQ(vk::cli::help_item("--a N", "text", 10), "  --a N   text\n");
    // A name that reaches the column: the text on the next line.
    EXPECT_EQ(vk::cli::help_item("--longer", "text", 10), "  --longer\n          text\n");
    // Every further line of the text starts at the column.
    EXPECT_EQ(vk::cli::help_item("-b", "one\ntwo", 6), "  -b  one\n      two\n");
}

TEST(HelpLayout, NamesAnOptionByItsForms)
{
    struct Case {
        const char *name;
        const char *arg;
        char letter;
        const char *heading;
        const char *usage;
    } cases[] = {
        {"count", "N", 0, "--count N", "--count N"},
        {"flag", nullptr, 0, "--flag", "--flag"},
        {"output", "FILE", 'o', "-o, --output FILE", "--output FILE"},
        {"o", "FILE", 'o', "-o FILE", "-o FILE"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vk::cli::option_heading(c.name, c.arg, c.letter), c.heading) << c.name;
        EXPECT_EQ(vk::cli::option_usage(c.name, c.arg, c.letter), c.usage) << c.name;
    }
}

TEST(HelpLayout, WritesASynopsisFromTheRows)
{
    using Command = vk::cli::CommandRow<Values>;
    const std::vector<Row> choice = {
        {"net", nullptr, "", "", nullptr},
        {"usb", nullptr, "", "", nullptr, true},
        {"model", "TEXT", "", "", nullptr, false, true},
    };
    const Command plain = {"list", "", choice, nullptr};
    EXPECT_EQ(vk::cli::synopsis(plain), "list [--net|--usb] [--model TEXT]...");
    const Command with_operand = {"scan", "", choice, nullptr, {"DEVICE", nullptr, "", "", nullptr}, nullptr,
                                  "[scan options]"};
    EXPECT_EQ(vk::cli::synopsis(with_operand), "scan DEVICE [scan options]");
}

} // namespace
