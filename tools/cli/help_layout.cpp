/*
 * Builds the tools' help strings: one function lays out an item in two columns, the others spell
 * an option for a list or a synopsis.
 */
#include "tools/cli/help_layout.h"

namespace vk::cli {

std::string help_item(const std::string &name, const std::string &text, std::size_t column)
{
    std::string head = "  " + name;
    // A head that exactly fills the column moves the text down too, as no blank would separate
    // them.
    if (head.size() < column)
        head.resize(column, ' ');
    else
        head += "\n" + std::string(column, ' ');
    std::string body = text;
    // Resuming at + 1 skips the newline just handled, so the loop ends.
    for (std::size_t at = body.find('\n'); at != std::string::npos; at = body.find('\n', at + 1))
        body.insert(at + 1, std::string(column, ' '));
    return head + body + "\n";
}

std::string option_usage(const char *name, const char *arg, char letter)
{
    const bool one_letter = letter && std::strlen(name) == 1;
    return (one_letter ? std::string("-") : std::string("--")) + name + (arg ? std::string(" ") + arg : "");
}

std::string option_heading(const char *name, const char *arg, char letter)
{
    const bool one_letter = letter && std::strlen(name) == 1;
    if (!letter || one_letter)
        return option_usage(name, arg, letter);
    return std::string("-") + letter + ", --" + name + (arg ? std::string(" ") + arg : "");
}

} // namespace vk::cli
