// vkscan and vksim at a terminal (a pseudo terminal made by the test): the
// progress line redraws cleanly, and Ctrl-C under vksim cancels the scan
// cleanly however the signals arrive.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

namespace {

class Terminal : public WithScratchDir<> {
protected:
    Terminal() : WithScratchDir("vkscan_tty") {}
};

} // namespace

TEST_F(Terminal, ProgressLineClearsWhatALongerOneLeft)
{
    // 49152 bytes at 100 kB/s in reads of 4096: half a second of redraws.
    TerminalRun opts;
    opts.timeout_ms = 30000;
    const RunResult r = run_on_terminal(under_net_sim({"--rate", "100000"}, {"scan", "net:10.77.0.2", "--size",
                                                                            "128x128", "--request", "4096", "-o", file("t.png")}),
                                        opts);
    ASSERT_EQ(0, r.exit_code) << r.out;
    // Every redraw ends by clearing to the end of the line.
    std::size_t redraws = 0;
    for (std::size_t at = r.out.find("\r["); at != std::string::npos; at = r.out.find("\r[", at + 1)) {
        ++redraws;
        const std::size_t next_cr = r.out.find('\r', at + 1);
        const std::size_t clear = r.out.find("\033[K", at);
        EXPECT_LT(clear, next_cr) << "a redraw without clearing: " << r.out.substr(at, next_cr - at);
    }
    EXPECT_GE(redraws, 2u) << r.out;
    // What the terminal shows is exactly the last line drawn.
    std::string shown;
    for (const std::string &line : terminal_lines(r.out))
        if (line.rfind("[", 0) == 0)
            shown = line;
    const std::string head = "[####################] 100%  49.2 kB of 49.2 kB  ", tail = " kB/s  0:00 left";
    const bool exact = shown.size() > head.size() + tail.size() && shown.rfind(head, 0) == 0 &&
                       shown.compare(shown.size() - tail.size(), tail.size(), tail) == 0 &&
                       shown.find_first_not_of("0123456789.", head.size()) == shown.size() - tail.size();
    EXPECT_TRUE(exact) << "shown: '" << shown << "'";
}

TEST_F(Terminal, CtrlCUnderVksimCancelsCleanly)
{
    // The terminal signals vksim and vkscan alike; each Ctrl-C must end in
    // the clean cancel (STOP sent, device closed, message, exit 130), not
    // in the "user insists" exit. Several rounds, since a double delivery
    // raced with the cancel.
    for (int round = 0; round < 4; ++round) {
        TerminalRun opts;
        opts.timeout_ms = 30000;
        opts.type_when = [](const std::string &out) { return out.find("\r[") != std::string::npos; };
        opts.type_delay_ms = 200;
        opts.type = "\x03";
        const RunResult r = run_on_terminal(
            under_net_sim({"--rate", "20000"}, {"--log", "scan", "net:10.77.0.2", "-o", file("c.png")}), opts);
        EXPECT_EQ(130, r.exit_code) << "round " << round << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Close success")) << "round " << round << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("\r\nvkscan: scan of net:10.77.0.2 cancelled after "))
            << "round " << round << ": the progress line ended, then the message\n" << r.out;
        EXPECT_LT(r.after_signal_ms, 3000u) << "round " << round;
        EXPECT_FALSE(std::filesystem::exists(file("c.png")));
    }
}

TEST_F(Terminal, CtrlCUnderReplayIsTheUsersStopNotADivergence)
{
    // A slow recorded scan replayed at the terminal and stopped by Ctrl-C:
    // the program cancels (it writes STOP where the session streams on),
    // and replay reports the user's stop with the program's own status.
    const std::vector<std::string> scan = {kVkscan, "scan", "net:10.77.0.2", "-o", file("r.png")};
    std::vector<std::string> record = {kVksim, "net", "--quiet", "--rate", "20000", "--", kVksim, "record",
                                       "--out",  file("slow.vks"), "--"};
    record.insert(record.end(), scan.begin(), scan.end());
    ASSERT_EQ(0, run_for(record, 60000).exit_code);
    std::filesystem::remove(file("r.png"));
    std::vector<std::string> replay = {kVksim, "replay", file("slow.vks"), "--"};
    replay.insert(replay.end(), scan.begin(), scan.end());
    TerminalRun opts;
    opts.timeout_ms = 30000;
    opts.type_when = [](const std::string &out) { return out.find("\r[") != std::string::npos; };
    opts.type_delay_ms = 200;
    opts.type = "\x03";
    const RunResult r = run_on_terminal(replay, opts);
    EXPECT_EQ(130, r.exit_code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("vkscan: scan of net:10.77.0.2 cancelled after ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("vksim replay: " + file("slow.vks") + ": stopped by the user at exchange "))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("divergence")) << r.out;
    EXPECT_LT(r.after_signal_ms, 5000u) << r.out;
    EXPECT_FALSE(std::filesystem::exists(file("r.png")));
}

TEST_F(Terminal, EchoedCtrlCEndsItsLineBeforeTheMessage)
{
    // The terminal echoes Ctrl-C as "^C" where the cursor stands; vkscan's
    // message then starts a line of its own, and a progress line that the
    // Ctrl-C cut ends once, without an empty line after it.
    const struct {
        const char *name;
        std::vector<std::string> sim, args;
        std::string started, shown;
    } cases[] = {
        {"probe", {}, {"probe", "10.77.0.50"}, "vksim: 1 simulated scanner",
         "^C\r\nvkscan: probe of 10.77.0.50 cancelled\r\n"},
        {"scan", {"--rate", "20000"}, {"scan", "net:10.77.0.2", "-o", file("c.png")}, "\r[",
         "^C\r\nvkscan: scan of net:10.77.0.2 cancelled after "},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{kVksim, "net"};
        argv.insert(argv.end(), c.sim.begin(), c.sim.end());
        argv.push_back("--");
        argv.push_back(kVkscan);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        TerminalRun opts;
        opts.timeout_ms = 30000;
        opts.type_when = [&c](const std::string &out) { return out.find(c.started) != std::string::npos; };
        opts.type_delay_ms = 500;
        opts.type = "\x03";
        const RunResult r = run_on_terminal(argv, opts);
        EXPECT_EQ(130, r.exit_code) << c.name << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.shown)) << c.name << "\n" << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("\r\n\r\n")) << c.name << ": an empty line\n" << r.out;
    }
}
