// The simulators' extended command set end to end: a small host
// (command_set_host.h) over the real transport libraries against
// `vksim net` and `vksim usb` with their feeder and vanishing options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/scan/glass_chart.h"
#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

namespace {

class CommandSet : public WithScratchDir<> {
protected:
    CommandSet() : WithScratchDir("command_set_test") {}
};

std::vector<std::string> host(const char *mode, const std::vector<std::string> &sim_args,
                              const std::vector<std::string> &steps)
{
    std::vector<std::string> argv{kVksim, mode, "--quiet"};
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    argv.push_back("--");
    if (std::string(mode) == "net") {
        argv.push_back(HOST_NET);
        argv.push_back("10.77.0.2");
    } else {
        argv.push_back(HOST_USB);
    }
    argv.insert(argv.end(), steps.begin(), steps.end());
    return argv;
}

std::vector<std::uint8_t> window(const vk::simscan::ScanWindow &w)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(vk::simscan::window_bytes(w)));
    vk::simscan::fill_window(w, 0, bytes.data(), bytes.size());
    return bytes;
}

} // namespace

TEST_F(CommandSet, FeederJamAndVanishingOverBothTransports)
{
    struct Case {
        const char *what;
        const char *mode;
        std::vector<std::string> sim_args;
        std::vector<std::string> steps;
        const char *want;
    } cases[] = {
        {"feeder runs empty, flatbed goes on", "net", {"--pages", "2"},
         {"info", "scan:20:10:0:0:75:1:1", "scan:20:10:0:0:75:0:1", "scan:20:10:0:0:75:0:1", "info",
          "scan:20:10:0:0:300:0:0"},
         "caps flags=3 pages=2\nscan status=0 read=200\nscan status=0 read=600\nscan status=3 read=0\n"
         "caps flags=3 pages=0\nscan status=0 read=600\nclosed\n"},
        {"feeder runs empty, flatbed goes on", "usb", {"--pages", "1"},
         {"info", "scan:20:10:0:0:75:1:1", "scan:20:10:0:0:75:0:1", "scan:20:10:0:0:300:0:0"},
         "caps flags=3 pages=1\nscan status=0 read=200\nscan status=3 read=0\nscan status=0 read=600\n"
         "closed\n"},
        {"no feeder", "net", {}, {"info", "scan:4:4:0:0:75:0:1"},
         "caps flags=2 pages=0\nscan status=3 read=0\nclosed\n"},
        {"jam at page 2", "net", {"--pages", "5", "--jam", "2"},
         {"scan:4:4:0:0:75:0:1", "scan:4:4:0:0:75:0:1", "info"},
         "scan status=0 read=48\nscan status=4 read=0\ncaps flags=3 pages=4\nclosed\n"},
        {"jam at page 1", "usb", {"--pages", "5", "--jam", "1"}, {"scan:4:4:0:0:75:0:1"},
         "scan status=4 read=0\nclosed\n"},
        {"bad window", "usb", {}, {"scan:4:4:2550:0:300:0:0", "scan:4:4:0:0:100:0:0"},
         "scan status=2 read=0\nscan status=1 read=0\nclosed\n"},
        // The host's reads fail at the vanishing point; its close does not hang.
        {"vanishes mid-image", "net", {"--vanish-after", "1000"}, {"scan:100:10:0:0:300:0:0"},
         "scan status=0 read=1000\nclosed\n"},
        {"vanishes mid-image", "usb", {"--vanish-after", "1000"}, {"scan:100:10:0:0:300:0:0"},
         "scan status=0 read=1000\nclosed\n"},
    };
    for (const Case &c : cases) {
        const RunResult r = run_for(host(c.mode, c.sim_args, c.steps), 60000);
        EXPECT_EQ(0, r.exit_code) << c.mode << ": " << c.what << "\n" << r.err;
        EXPECT_EQ(c.want, r.out) << c.mode << ": " << c.what << "\n" << r.err;
    }
}

TEST_F(CommandSet, WindowsAreTheGlassChartOverBothTransports)
{
    const vk::simscan::ScanWindow colour{97, 31, 1203, 1700, 300, vk::simscan::ScanMode::Color};
    const vk::simscan::ScanWindow grey{61, 23, 300, 800, 150, vk::simscan::ScanMode::Gray};
    for (const char *mode : {"net", "usb"}) {
        // A scan cut short by STOP mid-image, then two whole ones: each
        // starts clean, and no close waits for a drain.
        const RunResult r = run_for(host(mode, {"--rate", "200000"},
                                         {"cut:3000:2000:2000:0:0:300:0:0", "scan:97:31:1203:1700:300:0:0:" + file("c.raw"),
                                          "scan:61:23:300:800:150:1:0:" + file("g.raw")}),
                                    60000);
        ASSERT_EQ(0, r.exit_code) << mode << "\n" << r.err;
        EXPECT_EQ("cut status=0 read=3000\nscan status=0 read=9021\nscan status=0 read=1403\nclosed\n", r.out)
            << mode;
        const std::string c = read_file(file("c.raw")), g = read_file(file("g.raw"));
        EXPECT_TRUE(std::vector<std::uint8_t>(c.begin(), c.end()) == window(colour)) << mode << ": colour differs";
        EXPECT_TRUE(std::vector<std::uint8_t>(g.begin(), g.end()) == window(grey)) << mode << ": grey differs";
    }
}

TEST_F(CommandSet, SecondConnectionToAStreamingScannerIsBusy)
{
    // The first job streams 30000 bytes at 10000 B/s; the second connection
    // asks meanwhile and is refused, then asks again once the first is done.
    const std::string script = std::string(HOST_NET) + " 10.77.0.2 scan:100:100:0:0:300:0:0 > " +
                               file("first") + " & sleep 1; " + HOST_NET +
                               " 10.77.0.2 scan:4:4:0:0:300:0:0 info; wait; " + HOST_NET +
                               " 10.77.0.2 scan:4:4:0:0:300:0:0; cat " + file("first");
    const RunResult r = run_for({kVksim, "net", "--quiet", "--rate", "10000", "--", "/bin/sh", "-c", script}, 60000);
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("scan status=5 read=0\ncaps flags=2 pages=0\nclosed\n"
              "scan status=0 read=48\nclosed\n"
              "scan status=0 read=30000\nclosed\n",
              r.out);
}
