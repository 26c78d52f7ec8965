// vkscan's answers to bad input: one line on standard error, a documented
// exit status, and nothing sent anywhere (each case fails before a
// transport function runs).
#include <gtest/gtest.h>

#include "run_tool.h"

namespace {

struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message; // the whole line after "vkscan: "
};

} // namespace

TEST(VkscanBadInput, OneLineErrorAndExitCode)
{
    const std::string lacks = LACKS_READ_LIB;
    const std::string lacks_name = lacks.substr(lacks.rfind('/') + 1);
    const Case cases[] = {
        {{"scan", "net:10.77.0"}, 2, "'10.77.0' is not an IPv4 address (see vkscan --help)"},
        {{"status", "net:10.77.0.300"}, 2, "'10.77.0.300' is not an IPv4 address (see vkscan --help)"},
        {{"probe", "scanner.local"}, 2, "'scanner.local' is not an IPv4 address (see vkscan --help)"},
        {{"status", "usb:256"}, 2, "'256' is not a USB device address (0-255) (see vkscan --help)"},
        {{"scan", "10.77.0.2"}, 2,
         "'10.77.0.2' is not a device (use net:A.B.C.D or usb:N) (see vkscan --help)"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate' (see vkscan --help)"},
        {{}, 2, "no command given (see vkscan --help)"},
        {{"list", "--bogus"}, 2, "unknown option '--bogus' (see vkscan --help)"},
        {{"scan"}, 2, "scan needs one operand (see vkscan --help)"},
        {{"list", "net:1.2.3.4"}, 2, "list takes no operand (see vkscan --help)"},
        {{"scan", "net:10.77.0.2", "--size", "0x480"}, 2,
         "--size needs WIDTHxHEIGHT, each 1 to 16384 (see vkscan --help)"},
        {{"scan", "net:10.77.0.2", "--request"}, 2,
         "--request needs a byte count (1 to 1073741824) (see vkscan --help)"},
        {{"scan", "net:10.77.0.2", "--timeout", "0"}, 2,
         "--timeout needs milliseconds (1 to 86400000) (see vkscan --help)"},
        {{"--lib", "/nonexistent/libnone.so", "list"}, 2,
         "--lib names one library: add --net or --usb (see vkscan --help)"},
        {{"--lib", "/nonexistent/libnone.so", "list", "--net"}, 3,
         "cannot load /nonexistent/libnone.so: /nonexistent/libnone.so: cannot open shared object "
         "file: No such file or directory"},
        {{"--lib", lacks, "list", "--net"}, 3, lacks_name + " lacks symbol 'Read'"},
        {{"--lib", lacks, "status", "usb:5"}, 3, lacks_name + " lacks symbol 'Read'"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{VKSCAN_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const tooltest::RunResult r = tooltest::run_for(argv, 10000);
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        EXPECT_EQ(c.exit_code, r.exit_code) << line;
        EXPECT_EQ("vkscan: " + c.message + "\n", r.err) << line;
        EXPECT_EQ("", r.out) << line;
    }
}

TEST(VkscanBadInput, HelpListsExitStatuses)
{
    const tooltest::RunResult r = tooltest::run_for({VKSCAN_PATH, "--help"}, 10000);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_NE(std::string::npos, r.out.find("exit status: 0 ok, 1 failed, 2 usage, 3 library"));
}
