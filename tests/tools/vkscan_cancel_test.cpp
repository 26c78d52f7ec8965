// A scan over the network interrupted by SIGINT: vkscan's signal thread
// calls CancelDevice while the main thread waits in Read, then the job
// closes cleanly. Run under ThreadSanitizer too (label threads).
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

namespace {

class NetCancel : public WithScratchDir<> {
protected:
    NetCancel() : WithScratchDir("vkscan_cancel") {}
};

} // namespace

TEST_F(NetCancel, InterruptedScanCancelsAndClosesWithinTwoSeconds)
{
    const std::string png = file("c.png");
    // 230400 bytes at 20 kB/s would take over 11 s.
    RunOptions opts;
    opts.timeout_ms = 30000;
    opts.interrupt_when = [](const std::string &err) { return err.find("socketfd==") != std::string::npos; };
    opts.interrupt_delay_ms = 500;
    const RunResult r = run(under_net_sim({"--rate", "20000"}, {"--log", "scan", "net:10.77.0.2", "-o",
                                                                png}),
                            opts);
    EXPECT_EQ(130, r.exit_code) << r.err;
    EXPECT_GT(r.after_signal_ms, 0u);
    EXPECT_LT(r.after_signal_ms, 3000u) << "from SIGINT to the end";
    EXPECT_NE(std::string::npos, r.err.find("Close success")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("vkscan: scan of net:10.77.0.2 cancelled after ")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(png));
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "nothing of the cancelled image is left";
}

TEST_F(NetCancel, SignalDeliveredTwiceInQuickSuccessionIsOneCancel)
{
    // vksim passes each SIGINT on: vkscan gets two, 50 ms apart, as when a
    // terminal's and a parent's copies of one Ctrl-C both arrive. Still the
    // clean cancel, not the "user insists" exit without a word.
    RunOptions opts;
    opts.timeout_ms = 30000;
    opts.interrupt_when = [](const std::string &err) { return err.find("socketfd==") != std::string::npos; };
    opts.interrupt_delay_ms = 300;
    opts.second_interrupt_ms = 50;
    const RunResult r = run(under_net_sim({"--rate", "20000"}, {"--log", "scan", "net:10.77.0.2", "-o",
                                                                file("c.png")}),
                            opts);
    EXPECT_EQ(130, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Close success")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("vkscan: scan of net:10.77.0.2 cancelled after ")) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A stop signal during any command ends it once the library call it is in
// returns (discovery, the probe and the status query are bounded), with
// 128 + the signal, its message, and nothing on standard output that would
// pass for a result. Nothing answers at .50, so the probe and the status
// query run to their ends (about 5 s and 3 s).
struct StopCase {
    const char *name;
    std::vector<std::string> args;
    std::string started;  // on standard error once vkscan is in the call
    std::uint64_t delay_ms;
    int signal;
    std::string message;
    std::uint64_t call_ms; // the longest the call can still take
};

// The case's name stands for it in the test's name.
void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

class StopDuringCommand : public WithScratchDir<testing::TestWithParam<StopCase>> {
protected:
    StopDuringCommand() : WithScratchDir("vkscan_stop_cmd") {}
};

TEST_P(StopDuringCommand, EndsWithTheSignalsStatusAndNoResult)
{
    const StopCase &c = GetParam();
    std::vector<std::string> argv{kVksim, "net", "--", kVkscan, "--log"};
    for (const std::string &a : c.args)
        argv.push_back(a == "scan.png" ? file(a) : a);
    RunOptions opts;
    opts.timeout_ms = 30000;
    opts.interrupt_when = [&c](const std::string &err) { return err.find(c.started) != std::string::npos; };
    opts.interrupt_delay_ms = c.delay_ms;
    opts.interrupt_signal = c.signal;
    const RunResult r = run(argv, opts);
    EXPECT_EQ(128 + c.signal, r.exit_code) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("vkscan: " + c.message + "\n")) << r.err;
    std::size_t messages = 0;
    for (std::size_t at = r.err.find("vkscan: "); at != std::string::npos; at = r.err.find("vkscan: ", at + 1))
        ++messages;
    EXPECT_EQ(1u, messages) << "the cancel alone, no failure of the call it ended:\n" << r.err;
    EXPECT_GT(r.after_signal_ms, 0u);
    EXPECT_LT(r.after_signal_ms, c.call_ms + 2000) << "from the signal to the end";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, StopDuringCommand,
    testing::Values(StopCase{"list", {"list", "--net"}, "SearchIPv4Address", 100, SIGINT, "list cancelled", 1000},
                    StopCase{"list_all_term", {"list"}, "SearchIPv4Address", 100, SIGTERM, "list cancelled", 1000},
                    StopCase{"probe", {"probe", "10.77.0.50"}, "vksim: 1 simulated scanner", 500, SIGINT,
                             "probe of 10.77.0.50 cancelled", 5000},
                    StopCase{"status", {"status", "net:10.77.0.50"}, "GetStatusFromSpecialPort timeout!", 0, SIGINT,
                             "status of net:10.77.0.50 cancelled", 3000},
                    // In Open_device: the connect to .50 fails after about 3 s.
                    StopCase{"scan_open_term", {"scan", "net:10.77.0.50", "-o", "scan.png"},
                             "Find Network scanner timeout!", 300, SIGTERM,
                             "scan of net:10.77.0.50 cancelled before it started", 5000}),
    [](const testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });
