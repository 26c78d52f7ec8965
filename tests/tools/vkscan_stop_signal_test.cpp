// Two stop signals to vkscan: one soon after the first is the same request,
// one later ends vkscan at once. Not run under ThreadSanitizer (label
// threads): its runtime holds signals back and hands them on later, so the
// spacing vkscan sees is not the spacing sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

namespace {

class StopSignal : public WithScratchDir<> {
protected:
    StopSignal() : WithScratchDir("vkscan_stop") {}
};

} // namespace

TEST_F(StopSignal, SecondOneLaterEndsAtOnceSoonerIsTheSameRequest)
{
    // Discovery does not end on a cancel (it waits out its 900 ms of quiet),
    // so a second SIGINT during it is seen while vkscan still runs: 50 ms
    // after the first it is the same request (the scan ends as cancelled
    // before it started), 700 ms after it the user insists (vkscan ends at
    // once, without a word).
    const struct {
        std::uint64_t second_ms;
        bool insists;
    } cases[] = {{50, false}, {700, true}};
    for (const auto &c : cases) {
        RunOptions opts;
        opts.timeout_ms = 30000;
        opts.interrupt_when = [](const std::string &err) {
            return err.find("SearchIPv4Address") != std::string::npos;
        };
        opts.second_interrupt_ms = c.second_ms;
        const RunResult r = run(under_net_sim({}, {"--log", "scan", "net:10.77.0.2", "-o", file("c.png")}), opts);
        EXPECT_EQ(130, r.exit_code) << c.second_ms << " ms\n" << r.err;
        const bool message = r.err.find("vkscan: scan of net:10.77.0.2 cancelled before it started") != std::string::npos;
        EXPECT_EQ(!c.insists, message) << c.second_ms << " ms\n" << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir_)) << c.second_ms << " ms";
    }
}
