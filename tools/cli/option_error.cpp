#include "tools/cli/option_error.h"

#include <getopt.h>

namespace vk::cli {

std::string refused_option(char *const *argv, const std::string &shorts)
{
    // getopt_long sets optopt to the short option it did not know, to 0 for
    // an unknown long one and to the option's own value for a long one
    // given "=value" that takes none. A short option getopt knows (as in
    // "--help=x") or a value beyond a char means the long form.
    const std::string letters = shorts.substr(shorts.find_first_not_of("+-:"));
    const bool unknown_short =
        optopt > 0 && optopt < 256 && (optopt == ':' || letters.find(static_cast<char>(optopt)) == std::string::npos);
    if (unknown_short)
        return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    const std::string given = argv[optind - 1];
    if (optopt == 0)
        return "unknown option '" + given + "'";
    return given.substr(0, given.find('=')) + " takes no value";
}

} // namespace vk::cli
