// The session recorder inside a real front-end: `vksim record` around
// scanimage (with SANE_CONFIG_DIR naming a folder that lists vkref alone,
// through run_frontend.sh, so vkref and both transports run in scanimage's
// process) against the simulated scanners, then `vksim replay`
// of that session to the same scanimage command line, over both
// transports. The replayed scan gives the same PNG file; a command line
// that asks the scanner for something else leaves the session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sane/frontend_world.h"
#include "sim/scan/glass_chart.h"
#include "tests/tools/run_tool.h"

using namespace sanetest;
using tooltest::RunResult;
using tooltest::read_file;
using tooltest::run_for;

namespace {

class RecorderInFrontend : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.ok()) << "cannot make a scratch folder under /tmp"; }

    // vksim SIM -- vksim record --out SESSION -- scanimage ARGS, scanimage with
    // SANE_CONFIG_DIR naming the world's folder (vkref alone).
    std::vector<std::string> recorded(const std::vector<std::string> &sim, const std::string &session,
                                      const std::vector<std::string> &scanimage) const
    {
        std::vector<std::string> argv{kVksim};
        argv.insert(argv.end(), sim.begin(), sim.end());
        argv.insert(argv.end(), {"--quiet", "--", kVksim, "record", "--quiet", "--out", session, "--"});
        return with_scanimage(argv, scanimage);
    }

    // vksim replay SESSION -- scanimage ARGS, configured the same way.
    std::vector<std::string> replayed(const std::string &session, const std::vector<std::string> &scanimage) const
    {
        return with_scanimage({kVksim, "replay", session, "--"}, scanimage);
    }

    std::vector<std::string> with_scanimage(std::vector<std::string> argv,
                                            const std::vector<std::string> &scanimage) const
    {
        argv.push_back(kScanimage);
        argv.insert(argv.end(), scanimage.begin(), scanimage.end());
        return world.around(argv);
    }

    FrontendWorld world;
};

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(RecorderInFrontend, ReplayedScanGivesTheSameImageOverBothTransports)
{
    struct Case {
        const char *sim;
        const char *device;
        bool gray;
        std::uint32_t dpi, x, y, w, h; // the window in pixels, as -l -t -x -y give it below
        std::vector<std::string> window;
    } cases[] = {
        {"net", "vkref:net:10.77.0.2", false, 150, 60, 120, 59, 30,
         {"--resolution", "150", "-l", "10.16", "-t", "20.32", "-x", "10", "-y", "5"}},
        {"usb", "vkref:usb:2", true, 300, 240, 120, 118, 59,
         {"--mode", "Gray", "--resolution", "300", "-l", "20.32", "-t", "10.16", "-x", "10", "-y", "5"}},
    };
    for (const Case &c : cases) {
        if (!kUsbFrontendsRun && std::string(c.sim) == "usb")
            continue; // see kUsbFrontendsRun
        const std::string session = world.file(std::string(c.sim) + ".vks");
        const std::string first = world.file(std::string(c.sim) + "-recorded.png");
        const std::string second = world.file(std::string(c.sim) + "-replayed.png");
        std::vector<std::string> args{"-d", c.device, "--format", "png"};
        args.insert(args.end(), c.window.begin(), c.window.end());

        std::vector<std::string> rec = args;
        rec.insert(rec.end(), {"-o", first});
        RunResult r = run_for(recorded({c.sim}, session, rec), 60000);
        ASSERT_EQ(0, r.exit_code) << c.sim << " record\n" << r.err;
        EXPECT_TRUE(contains(read_file(session), std::string("scanimage -d ") + c.device)) << c.sim << ": the header names scanimage";

        std::vector<std::string> play = args;
        play.insert(play.end(), {"-o", second});
        r = run_for(replayed(session, play), 60000);
        ASSERT_EQ(0, r.exit_code) << c.sim << " replay\n" << r.err;
        EXPECT_TRUE(contains(r.err, "the program followed " + session + " to its end")) << r.err;
        const std::string png = read_file(first);
        EXPECT_FALSE(png.empty()) << c.sim;
        EXPECT_TRUE(png == read_file(second)) << c.sim << ": the replayed PNG differs";

        Pnm image;
        std::string why;
        ASSERT_TRUE(read_image(second, &image, &why)) << why;
        vk::simscan::ScanWindow win{c.w, c.h, c.x, c.y, c.dpi, c.gray ? vk::simscan::ScanMode::Gray : vk::simscan::ScanMode::Color};
        std::vector<std::uint8_t> want(vk::simscan::window_bytes(win));
        vk::simscan::fill_window(win, 0, want.data(), want.size());
        EXPECT_EQ(c.w, image.width) << c.sim;
        EXPECT_EQ(c.h, image.height) << c.sim;
        EXPECT_TRUE(image.pixels == want) << c.sim << ": pixels differ from the chart";

        // Another window is another SCNX block: the replay stops there (status 3).
        std::vector<std::string> other = args;
        other.insert(other.end(), {"-l", "0", "-o", world.file("other.png")});
        r = run_for(replayed(session, other), 60000);
        EXPECT_EQ(3, r.exit_code) << c.sim << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "divergence at exchange")) << c.sim << "\n" << r.err;
    }
}
