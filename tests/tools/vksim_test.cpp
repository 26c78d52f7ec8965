// vksim refuses to run COMMAND anywhere but in the namespaces it made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/tools/run_tool.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

// Runs vksim as a child process and judges it by exit status, stdout and stderr alone. A command
// line that vksim rejects ends with 2, and a COMMAND it cannot or will not start with 1; otherwise
// COMMAND's own status comes through. The table tests put kVksim in front of each row's arguments.
// Most messages are compared whole, so rewording one in the tool means changing it here too.
TEST(Vksim, RefusesWhenNamespacesCannotBeMade)
{
    // In a user namespace without any id map the process has no capability
    // at all: both unshare(CLONE_NEWNET) and a nested user namespace fail.
    // The USB mode isolates COMMAND's network too, so it refuses alike.
    for (const char *mode : {"net", "usb"}) {
        // The process id and the mode are part of the name, so neither parallel runs nor the two
        // rounds of this loop share a marker. touch would create the file, which makes its absence
        // the proof that COMMAND did not run.
        const std::string marker = "/tmp/vksim_refusal." + std::to_string(getpid()) + mode;
        // unshare replaces itself with vksim once the namespace exists, so the status and the
        // stderr checked below are vksim's.
        const RunResult r = run_for(
            {"/usr/bin/unshare", "-U", "--", kVksim, mode, "--", "/usr/bin/touch", marker}, 10000);
        EXPECT_EQ(1, r.exit_code) << mode;
        // Position 0 anchors the text to the start of stderr. The system's reason after the colon
        // is left unchecked; the next check picks up after it.
        EXPECT_EQ(0u, r.err.find("vksim: cannot make private network namespaces: ")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("; not running /usr/bin/touch\n")) << r.err;
        // A single newline means the refusal is one line, with no banner before it and nothing
        // from COMMAND after it.
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
        EXPECT_FALSE(std::filesystem::exists(marker)) << mode << ": COMMAND ran";
        // Normally there is nothing to remove. After a failure this keeps the file from spoiling a
        // later run that gets the same process id.
        std::filesystem::remove(marker);
    }
}

TEST(Vksim, CommandSeesOnlyThePrivateLink)
{
    // /proc/net/dev lists the interfaces of the reader's own network namespace, so an interface of
    // the host would show up as an extra name. tail skips the two header lines, cut and tr reduce
    // each line to its name, and sort fixes the order. Status 7 cannot be mistaken for vksim's own
    // 1 or 2.
    const RunResult r = run_for({kVksim, "net", "--scanners", "2", "--", "/bin/sh", "-c",
                                 "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | sort | tr '\\n' ' '; "
                                 "echo \"$VKSIM_SCANNERS\"; exit 7"},
                                10000);
    EXPECT_EQ(7, r.exit_code) << "COMMAND's status is vksim's";
    // The space after vk0 is the last newline, turned into a space by the final tr. The variable
    // separates the addresses by spaces, the banner below by a comma and a space.
    EXPECT_EQ("lo vk0 10.77.0.2 10.77.0.3\n", r.out);
    EXPECT_EQ("vksim: 2 simulated scanners at 10.77.0.2, 10.77.0.3; host side 10.77.0.1\n", r.err);
}

TEST(Vksim, BadCommandLines)
{
    // Each row holds the arguments after the program name and the message without its "vksim: "
    // prefix and newline. Number rows sit just outside the range: 0 and 201 for 1 to 200, 256 for
    // 0 to 255, 4294967296 for 0 to 4294967295. Rows with two mistakes fix which is reported: "net
    // --scanners" also lacks a COMMAND but complains of the value, and "replay --loose" complains
    // of the FILE first.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no mode given (net, usb, record, replay, import or export; see vksim --help)"},
        {{"wifi", "--", "true"}, "unknown mode 'wifi' (net, usb, record, replay, import or export; see vksim --help)"},
        {{"net"}, "no COMMAND after '--' (see vksim net --help)"},
        {{"net", "--"}, "no COMMAND after '--' (see vksim net --help)"},
        {{"net", "true"}, "'true' is no option: COMMAND goes after '--' (see vksim net --help)"},
        {{"net", "--scanners", "0", "--", "true"}, "--scanners needs a count (1 to 200) (see vksim net --help)"},
        {{"net", "--scanners=201", "--", "true"}, "--scanners needs a count (1 to 200) (see vksim net --help)"},
        {{"net", "--scanners"}, "--scanners needs a count (1 to 200) (see vksim net --help)"},
        {{"net", "--rate", "fast", "--", "true"},
         "--rate needs bytes per second (1 to 4294967295) (see vksim net --help)"},
        {{"usb", "--high-error", "256", "--", "true"}, "--high-error needs a byte value (0 to 255) (see vksim usb --help)"},
        {{"usb", "--jam", "0", "--", "true"}, "--jam needs a page number (1 to 100000) (see vksim usb --help)"},
        {{"net", "--pages", "-1", "--", "true"}, "--pages needs a page count (0 to 100000) (see vksim net --help)"},
        {{"net", "--vanish-after", "4294967296", "--", "true"},
         "--vanish-after needs a byte count (0 to 4294967295) (see vksim net --help)"},
        {{"net", "--bogus", "--", "true"}, "unknown option '--bogus' (see vksim net --help)"},
        {{"usb", "--scanners", "2", "--", "true"}, "unknown option '--scanners' (see vksim usb --help)"},
        // An option without a value given one, and an unknown letter.
        {{"net", "--quiet=1", "--", "true"}, "--quiet takes no value (see vksim net --help)"},
        {{"replay", "a.vks", "--loose=yes", "--", "true"}, "--loose takes no value (see vksim replay --help)"},
        {{"net", "--help=1", "--", "true"}, "--help takes no value (see vksim net --help)"},
        {{"net", "-x", "--", "true"}, "unknown option '-x' (see vksim net --help)"},
        {{"record", "--out"}, "--out needs a file name (see vksim record --help)"},
        {{"record", "--out=", "--", "true"}, "--out needs a file name (see vksim record --help)"},
        {{"record", "--scanners", "2", "--", "true"}, "unknown option '--scanners' (see vksim record --help)"},
        {{"record", "true"}, "'true' is no option: COMMAND goes after '--' (see vksim record --help)"},
        {{"replay", "--", "true"}, "no session FILE given (see vksim replay --help)"},
        {{"replay", "--loose"}, "no session FILE given (see vksim replay --help)"},
        {{"replay", "a.vks"}, "no COMMAND after '--' (see vksim replay --help)"},
        {{"replay", "a.vks", "b.vks", "--", "true"},
         "'b.vks' is no option: COMMAND goes after '--' (see vksim replay --help)"},
        {{"replay", "a.vks", "--out", "b.vks", "--", "true"}, "unknown option '--out' (see vksim replay --help)"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{kVksim};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_for(argv, 10000);
        // true would end with 0, so a 2 also shows that COMMAND's status was not passed on.
        EXPECT_EQ(2, r.exit_code) << c.message;
        EXPECT_EQ("vksim: " + c.message + "\n", r.err);
    }
    // This command line is well formed and only the program is absent, hence 1 and not 2. --quiet
    // drops the banner, which leaves the error as the whole of stderr.
    const RunResult missing = run_for({kVksim, "net", "--quiet", "--", "/nonexistent/cmd"}, 10000);
    EXPECT_EQ(1, missing.exit_code);
    EXPECT_EQ("vksim: cannot run /nonexistent/cmd: No such file or directory\n", missing.err);
}

// record and replay take their values as --opt=value too, and replay its
// FILE before or among the options.
TEST(Vksim, SessionModesReadTheirArguments)
{
    const std::string dir = "/tmp/vksim_session_args." + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    // Nothing here creates missing.vks, so both replay rows fail on reading it.
    const std::string out = dir + "/out.vks", missing = dir + "/missing.vks";
    // The first two rows differ in --quiet, which silences the note that nothing was recorded. In
    // the third row --quiet does not silence the error that keeps COMMAND from starting.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{"record", "--out=" + out, "--", "/bin/sh", "-c", "exit 7"}, 7,
         "vksim record: nothing was recorded into " + out + "\n"},
        {{"record", "--quiet", "--out", out, "--", "/bin/true"}, 0, ""},
        {{"replay", "--loose", "--quiet", missing, "--", "/bin/true"}, 1,
         "vksim replay: cannot read " + missing + "; not running /bin/true\n"},
        {{"replay", missing, "--strict", "--", "/bin/true"}, 1,
         "vksim replay: cannot read " + missing + "; not running /bin/true\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{kVksim};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_for(argv, 10000);
        // The second argument serves as the label because it differs in each row, while the mode
        // names repeat.
        EXPECT_EQ(c.exit_code, r.exit_code) << c.args[1];
        EXPECT_EQ(c.err, r.err) << c.args[1];
    }
    std::filesystem::remove_all(dir);
}

TEST(Vksim, HelpOfEachModeIsComplete)
{
    // Each string in shown must occur somewhere in stdout; the rest of the help text is free. A
    // string with a newline inside, such as "session file\ncannot be written", also fixes where
    // the help text wraps.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    } cases[] = {
        {{"--help"},
         {"vksim net [--scanners N] [--model TEXT]... [--rate BYTES/S] [--high-error N] [--pages N] [--jam K] "
          "[--vanish-after BYTES] [--image chart|noise[:SEED]] [--quiet]",
          "vksim usb [--model TEXT] [--rate BYTES/S] [--high-error N] [--pages N] [--jam K] [--vanish-after BYTES] "
          "[--image chart|noise[:SEED]] [--quiet]",
          "vksim record [--out FILE] [--compress] [--quiet] -- COMMAND...",
          "vksim replay FILE [--strict|--loose] [--quiet] -- COMMAND...", "'vksim MODE --help'",
          "cannot be read or COMMAND cannot be started"}},
        {{"net", "--help"}, {"usage: vksim net", "--scanners N", "--quiet", "--traffic", "10.77.0.2"}},
        {{"usb", "-h"}, {"usage: vksim usb", "--high-error N", "--pages N", "--vanish-after BYTES", "--quiet", "usb:2"}},
        {{"record", "--help"},
         {"usage: vksim record [--out FILE]", "(default session.vks)", "--compress", "--quiet",
          "session file\ncannot be written"}},
        {{"replay", "-h"},
         {"usage: vksim replay FILE [--strict|--loose]", "  FILE ", "(the default)", "3 when it left it"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{kVksim};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_for(argv, 10000);
        // Help that was asked for is a success and goes to stdout, unlike the usage errors, which
        // end with 2 and go to stderr.
        EXPECT_EQ(0, r.exit_code) << c.args[0];
        for (const std::string &text : c.shown)
            EXPECT_NE(std::string::npos, r.out.find(text)) << "no '" << text << "' in\n" << r.out;
    }
    const RunResult v = run_for({kVksim, "--version"}, 10000);
    EXPECT_EQ(0, v.exit_code);
    EXPECT_EQ(std::string("vksim ") + VK_TOOLS_VERSION + "\n", v.out);
}

TEST(Vksim, TheUsbScannersDefaultModelIsTheDocumentedOne)
{
    // vkscan as COMMAND: it loads libusb, and it is built like vksim (a
    // sanitized preload needs a sanitized program).
    const RunResult r = run_for({kVksim, "usb", "--", kVkscan, "list", "--usb"}, 30000);
    EXPECT_EQ(0, r.exit_code) << r.err;
    // The + 1 keeps the newline in the line. With no newline in stderr, npos + 1 wraps to 0, the
    // line is empty and the comparison below fails.
    const std::string line = r.err.substr(0, r.err.find('\n') + 1);
    EXPECT_EQ("vksim: simulated USB scanner QM F410TKJv at usb:2 (bus 1)\n", line) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("  QM F410TKJv  usb:2\n")) << r.out;
    // If the README cannot be opened, the text stays empty and the search below fails, so a moved
    // file does not go unnoticed.
    std::ifstream readme(std::string(VK_SOURCE_DIR) + "/tools/README.md");
    std::stringstream text;
    text << readme.rdbuf();
    // The newline in front and the one that ends the line make this match a complete line of the
    // README, not a part of a longer one.
    EXPECT_NE(std::string::npos, text.str().find("\n" + line)) << "tools/README.md does not show " << line;
}
