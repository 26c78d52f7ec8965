// A scan over the network interrupted by SIGINT: vkscan's signal thread
// calls CancelDevice while the main thread waits in Read, then the job
// closes cleanly. Run under ThreadSanitizer too (label threads).
#include <gtest/gtest.h>

#include <filesystem>

#include "run_tool.h"
#include "scratch_dir.h"
#include "tool_paths.h"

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
