// python3-sane (Debian's, run with /usr/bin/python3) with the back-end
// vkref against the simulated scanners: listing, options set from Python,
// scans, and many init/exit rounds in one long-running process (each exit
// unloads vkref, which unloads both transports). The Python side is
// python_sane_host.py; it runs under vksim with SANE_CONFIG_DIR naming the
// world's folder, whose dll.conf lists vkref alone (FrontendWorld::under),
// through run_frontend.sh, which refuses any other config folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/sane/frontend_world.h"
#include "sim/scan/glass_chart.h"
#include "tests/tools/run_tool.h"

using namespace sanetest;
using tooltest::RunOptions;
using tooltest::RunResult;
using tooltest::read_file;

namespace {

// In a sanitized build the interpreter runs with the sanitizer's runtime
// preloaded; its own allocations at exit are not ours to judge, and since
// every call into vkref comes from the interpreter a suppression by module
// would hide vkref's too: leak checking stays with the scanimage tests.
RunResult run_for(const std::vector<std::string> &argv, std::uint64_t timeout_ms)
{
    RunOptions opts;
    opts.timeout_ms = timeout_ms;
    opts.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return tooltest::run(argv, opts);
}

} // namespace

namespace {

const std::string kPython = "/usr/bin/python3";
const std::string kHost = PYTHON_SANE_HOST;

class PythonSane : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.ok()) << "cannot make a scratch folder under /tmp"; }

    std::vector<std::string> host(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{kPython, kHost};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    FrontendWorld world;
};

} // namespace

TEST_F(PythonSane, ListsBothTransportsAtOnce)
{
    if (!kUsbFrontendsRun)
        GTEST_SKIP() << "a front-end under vksim usb hangs before main() in a sanitized build";
    const RunResult r = run_for(world.under({"usb", "--model", "QM F411TK"}, {"net"}, host({"list"})), 60000);
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("vkref:net:10.77.0.2|QM|F410TKJv|flatbed scanner\n"
              "vkref:usb:2|QM|F411TK|flatbed scanner\n",
              r.out)
        << r.err;
}

TEST_F(PythonSane, OptionsSetFromPythonGiveTheChartWindow)
{
    struct Case {
        const char *sim;
        const char *device;
        const char *mode;
        std::uint32_t dpi, x, y, w, h; // pixels at dpi
    } cases[] = {
        {"net", "vkref:net:10.77.0.2", "Color", 300, 120, 240, 64, 32},
        {"usb", "vkref:usb:2", "Gray", 150, 30, 60, 48, 20},
        {"usb", "vkref:usb:2", "Color", 75, 600, 840, 38, 37}, // to the glass's right and bottom edges
    };
    for (const Case &c : cases) {
        if (!kUsbFrontendsRun && std::string(c.sim) == "usb")
            continue; // see kUsbFrontendsRun
        const auto mm = [&](std::uint32_t px) {
            char text[32];
            std::snprintf(text, sizeof text, "%.4f", px * 25.4 / c.dpi);
            return std::string(text);
        };
        const std::string out = world.file(std::string(c.sim) + ".raw");
        const RunResult r = run_for(world.under({c.sim}, host({"scan", c.device, c.mode, std::to_string(c.dpi),
                                                                mm(c.x), mm(c.y), mm(c.x + c.w), mm(c.y + c.h), out})),
                                    60000);
        const bool gray = std::string(c.mode) == "Gray";
        ASSERT_EQ(0, r.exit_code) << c.sim << " " << c.mode << "\n" << r.err;
        EXPECT_EQ(std::to_string(c.w) + "x" + std::to_string(c.h) + (gray ? " 1\n" : " 3\n"), r.out) << c.sim;
        vk::simscan::ScanWindow win{c.w, c.h, c.x, c.y, c.dpi, gray ? vk::simscan::ScanMode::Gray : vk::simscan::ScanMode::Color};
        std::vector<std::uint8_t> want(vk::simscan::window_bytes(win));
        vk::simscan::fill_window(win, 0, want.data(), want.size());
        const std::string got = read_file(out);
        EXPECT_TRUE(std::vector<std::uint8_t>(got.begin(), got.end()) == want)
            << c.sim << " " << c.mode << ": pixels differ from the chart";
    }
}

TEST_F(PythonSane, HundredInitExitRoundsLeaveDescriptorsAndMappings)
{
    // Each round enumerates both transports (the network side finds no
    // scanner in vksim usb's namespace, quickly) and opens and closes the
    // USB scanner. The first round is the baseline: it creates what glibc
    // keeps for the life of a process (a thread's malloc arena). Both
    // transports are mapped while the scanner is open, and every exit
    // unmaps them: a transport left loaded would keep its mappings from one
    // round to the next and still look "the same".
    if (!kUsbFrontendsRun)
        GTEST_SKIP() << "a front-end under vksim usb hangs before main() in a sanitized build";
    const RunResult r = run_for(world.under({"usb"}, host({"cycles", "100"})), 120000);
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("no new fds\nsame mappings\ntransports mapped while open, unmapped after exit\n", r.out) << r.err;
}
