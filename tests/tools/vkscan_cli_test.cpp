// vkscan's answers to bad input: one line on standard error, a documented
// exit status, and nothing sent anywhere (each case fails before a
// transport function runs).
#include <gtest/gtest.h>

#include "tests/tools/run_tool.h"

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
        {{"scan", "net:10.77.0"}, 2, "'10.77.0' is not an IPv4 address (see vkscan scan --help)"},
        {{"status", "net:10.77.0.300"}, 2, "'10.77.0.300' is not an IPv4 address (see vkscan status --help)"},
        {{"probe", "scanner.local"}, 2, "'scanner.local' is not an IPv4 address (see vkscan probe --help)"},
        {{"probe", "net:10.77.0.2"}, 2,
         "probe takes a bare IPv4 address: 10.77.0.2, not net:10.77.0.2 (see vkscan probe --help)"},
        {{"probe", "usb:2"}, 2,
         "probe takes a bare IPv4 address, not a device such as usb:2 (see vkscan probe --help)"},
        {{"status", "usb:256"}, 2, "'256' is not a USB device address (0-255) (see vkscan status --help)"},
        {{"scan", "10.77.0.2"}, 2,
         "'10.77.0.2' is not a device (use net:A.B.C.D or usb:N) (see vkscan scan --help)"},
        // "--" ends the options: what follows is an operand.
        {{"scan", "--", "-o"}, 2, "'-o' is not a device (use net:A.B.C.D or usb:N) (see vkscan scan --help)"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate' (see vkscan --help)"},
        {{"frobnicate", "--help"}, 2, "unknown command 'frobnicate' (see vkscan --help)"},
        {{"--help", "frobnicate"}, 2, "unknown command 'frobnicate' (see vkscan --help)"},
        {{}, 2, "no command given (see vkscan --help)"},
        {{"list", "--bogus"}, 2, "unknown option '--bogus' (see vkscan list --help)"},
        {{"list", "-x"}, 2, "unknown option '-x' (see vkscan list --help)"},
        {{"list", "-hx"}, 2, "unknown option '-x' (see vkscan list --help)"},
        {{"--log=1", "list"}, 2, "--log takes no value (see vkscan --help)"},
        {{"list", "--net=x"}, 2, "--net takes no value (see vkscan list --help)"},
        {{"--help=x"}, 2, "--help takes no value (see vkscan --help)"},
        {{"list", "--bogus=1"}, 2, "unknown option '--bogus=1' (see vkscan list --help)"},
        // A command's options belong after it, and only to it.
        {{"--net", "list"}, 2, "unknown option '--net' (see vkscan --help)"},
        {{"list", "--size", "8x8"}, 2, "unknown option '--size' (see vkscan list --help)"},
        {{"scan"}, 2, "scan needs one operand (see vkscan scan --help)"},
        {{"list", "net:1.2.3.4"}, 2, "list takes no operand (see vkscan list --help)"},
        {{"scan", "net:10.77.0.2", "--size", "0x480"}, 2,
         "--size needs WIDTHxHEIGHT, each 1 to 16384 (see vkscan scan --help)"},
        {{"scan", "net:10.77.0.2", "--size=640x0"}, 2,
         "--size needs WIDTHxHEIGHT, each 1 to 16384 (see vkscan scan --help)"},
        {{"scan", "net:10.77.0.2", "--request"}, 2,
         "--request needs a byte count (1 to 1073741824) (see vkscan scan --help)"},
        {{"scan", "net:10.77.0.2", "--timeout", "0"}, 2,
         "--timeout needs milliseconds (1 to 86400000) (see vkscan scan --help)"},
        {{"--timeout"}, 2, "--timeout needs milliseconds (1 to 86400000) (see vkscan --help)"},
        {{"scan", "usb:2", "-o", ""}, 2, "-o needs a file name (see vkscan scan --help)"},
        // vkscan writes PNG: a name that promises another image format is a mistake.
        {{"scan", "usb:2", "-o", "page.jpg"}, 2,
         "vkscan writes PNG, not JPEG: name the file page.png (see vkscan scan --help)"},
        {{"scan", "usb:2", "--output=scans/a.TIFF"}, 2,
         "vkscan writes PNG, not TIFF: name the file scans/a.png (see vkscan scan --help)"},
        {{"scan", "usb:2", "-o", "x.pdf"}, 2,
         "vkscan writes PNG, not PDF: name the file x.png (see vkscan scan --help)"},
        // Checked before the library is loaded, like every output.
        {{"scan", "usb:2", "-o", "-", "--raw", "-"}, 2,
         "-o and --raw both name standard output (see vkscan scan --help)"},
        // Endpoint addresses of the wrong direction, or no bulk endpoint at all.
        {{"--ep-in", "0x02", "list", "--usb"}, 2,
         "--ep-in needs a bulk IN endpoint address (0x81 to 0x8f: bit 7 set; the scanner's is 0x81) "
         "(see vkscan --help)"},
        {{"list", "--usb", "--ep-in=0x80"}, 2,
         "--ep-in needs a bulk IN endpoint address (0x81 to 0x8f: bit 7 set; the scanner's is 0x81) "
         "(see vkscan list --help)"},
        {{"status", "usb:2", "--ep-out", "0x81"}, 2,
         "--ep-out needs a bulk OUT endpoint address (0x01 to 0x0f: bit 7 clear; the scanner's is 0x02) "
         "(see vkscan status --help)"},
        {{"--lib", "/nonexistent/libnone.so", "list"}, 2,
         "--lib names one library: add --net or --usb (see vkscan list --help)"},
        {{"--lib", "/nonexistent/libnone.so", "list", "--usb", "--net"}, 2,
         "--lib names one library: add --net or --usb (see vkscan list --help)"},
        {{"--lib", "/nonexistent/libnone.so", "list", "--net"}, 3,
         "cannot load /nonexistent/libnone.so: /nonexistent/libnone.so: cannot open shared object "
         "file: No such file or directory"},
        {{"--lib=" + lacks, "list", "--net"}, 3, lacks_name + " lacks symbol 'Read'"},
        {{"status", "usb:5", "--lib", lacks}, 3, lacks_name + " lacks symbol 'Read'"},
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

TEST(VkscanHelp, EachCommandShowsItsOptionsAndDefaults)
{
    const std::string device_line = "DEVICE: net:A.B.C.D";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    } cases[] = {
        {{"--help"},
         {"exit status: 0 ok, 1 failed, 2 usage, 3 library", "list [--net|--usb|--all]", "'vkscan COMMAND --help'",
          "--version", "  -h, --help ", device_line, "ADDRESS: A.B.C.D"},
         {}},
        {{"scan", "--help"},
         {"usage: vkscan [options] scan DEVICE", "--size WxH", "(default 320x240)", "(default 65536)",
          "-o, --output FILE.png", "(default scan.png)", "--raw FILE", "--timeout MS", "(default 10000)",
          device_line},
         {"ADDRESS:"}},
        {{"--help", "scan"}, {"usage: vkscan [options] scan DEVICE", "-o, --output FILE.png"}, {"commands:"}},
        {{"list", "-h"}, {"usage: vkscan [options] list", "--net --usb is the same", "--ep-in N"}, {device_line}},
        {{"--log", "status", "--help"}, {"usage: vkscan [options] status DEVICE", "(default 0x81)", device_line}, {}},
        {{"probe", "--help"}, {"usage: vkscan [options] probe ADDRESS", "ADDRESS: A.B.C.D"}, {device_line}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{VKSCAN_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const tooltest::RunResult r = tooltest::run_for(argv, 10000);
        const std::string line = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(0, r.exit_code) << line;
        EXPECT_EQ("", r.err);
        for (const std::string &text : c.shown)
            EXPECT_NE(std::string::npos, r.out.find(text)) << line << ": no '" << text << "' in\n" << r.out;
        for (const std::string &text : c.not_shown)
            EXPECT_EQ(std::string::npos, r.out.find(text)) << line << ": '" << text << "' in\n" << r.out;
    }
    // A command's help shows no other command's options.
    const tooltest::RunResult list = tooltest::run_for({VKSCAN_PATH, "list", "--help"}, 10000);
    EXPECT_EQ(std::string::npos, list.out.find("--size"));
}

TEST(VkscanHelp, Version)
{
    const tooltest::RunResult r = tooltest::run_for({VKSCAN_PATH, "--version"}, 10000);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ(std::string("vkscan ") + VK_TOOLS_VERSION + "\n", r.out);
}
