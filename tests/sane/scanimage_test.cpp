// scanimage (Debian's sane-utils) with the back-end vkref against the
// simulated scanners: listing, options, scans in every output format, the
// feeder, the scanner's error states, cancel by SIGINT and a scanner that
// vanishes. Every front-end runs under vksim, through run_frontend.sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frontend_world.h"
#include "run_tool.h"

using namespace sanetest;
using tooltest::RunOptions;
using tooltest::RunResult;
using tooltest::run;
using tooltest::run_for;

namespace {

class Scanimage : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.ok()) << "cannot make a scratch folder under /tmp"; }

    FrontendWorld world;
};

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(Scanimage, ListsTheScannersOfEachTransportAndBoth)
{
    struct Case {
        const char *what;
        std::vector<std::string> outer, inner; // inner empty: one simulator
        std::string lines;
    };
    const std::string format = "%d|%v|%m|%t%n";
    const Case cases[] = {
        {"network",
         {"net", "--scanners", "2", "--model", "QM F410TKJv", "--model", "QM F411TK"},
         {},
         "vkref:net:10.77.0.2|QM|F410TKJv|flatbed scanner\n"
         "vkref:net:10.77.0.3|QM|F411TK|flatbed scanner\n"},
        {"USB", {"usb", "--model", "QM F412TKJv"}, {}, "vkref:usb:2|QM|F412TKJv|flatbed scanner\n"},
        // vksim usb outside: its preload reaches scanimage through vksim net.
        {"both",
         {"usb", "--model", "QM F410TKB"},
         {"net"},
         "vkref:net:10.77.0.2|QM|F410TKJv|flatbed scanner\n"
         "vkref:usb:2|QM|F410TKB|flatbed scanner\n"},
    };
    for (const Case &c : cases) {
        const std::vector<std::string> scanimage{kScanimage, "-f", format};
        const RunResult r = run_for(c.inner.empty() ? world.under(c.outer, scanimage)
                                                    : world.under(c.outer, c.inner, scanimage),
                                    60000);
        EXPECT_EQ(0, r.exit_code) << c.what << "\n" << r.err;
        EXPECT_EQ(c.lines, r.out) << c.what << "\n" << r.err;
    }
    const RunResult r = run_for(world.under({"net"}, {kScanimage, "-L"}), 60000);
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("device `vkref:net:10.77.0.2' is a QM F410TKJv flatbed scanner\n", r.out);
}

TEST_F(Scanimage, ConfigFileListsAnAddressAndPicksTheTransports)
{
    // Discovery finds 10.77.0.2; the file adds 10.77.0.3 (answering) and
    // 10.77.0.99 (nobody there: left out), and leaves USB out.
    world.write_vkref_conf("transports net\nnet 10.77.0.3\nnet 10.77.0.99\nbogus line\n");
    const RunResult r = run_for(world.under({"usb"}, {"net", "--scanners", "2"},
                                            {"/usr/bin/env", "SANE_DEBUG_VKREF=2", kScanimage, "-f", "%d%n"}),
                                60000);
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("vkref:net:10.77.0.2\nvkref:net:10.77.0.3\n", r.out) << r.err;
    EXPECT_TRUE(contains(r.err, "[vkref] net:10.77.0.99 (vkref.conf) does not answer; left out")) << r.err;
    EXPECT_TRUE(contains(r.err, "vkref.conf:4: unknown keyword \"bogus\"; line left out")) << r.err;
}

TEST_F(Scanimage, OptionsShowWithGeometryInMillimetres)
{
    const RunResult r = run_for(world.under({"net"}, {kScanimage, "-d", "vkref:net:10.77.0.2", "-A"}), 60000);
    ASSERT_EQ(0, r.exit_code) << r.err;
    for (const char *line : {"    --mode Color|Gray [Color]\n", "    --resolution 75|150|300|600dpi [75]\n",
                             "    --source Flatbed|ADF [inactive]\n", "    -l 0..215.9mm [0]\n",
                             "    -t 0..297mm [0]\n", "    -x 0..215.9mm [215.9]\n", "    -y 0..297mm [297]\n"})
        EXPECT_TRUE(contains(r.out, line)) << line << "in\n" << r.out;
}

TEST_F(Scanimage, ValuesAreCheckedAndRoundedByTheBackend)
{
    // -n sets the options and scans nothing.
    const RunResult r = run_for(world.under({"usb"}, {kScanimage, "-d", "vkref:usb:2", "-n", "--resolution", "100",
                                                      "-x", "500", "-l", "-3"}),
                                60000);
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_TRUE(contains(r.err, "rounded value of resolution from 100 to 75")) << r.err;
    EXPECT_TRUE(contains(r.err, "rounded value of br-x from 500 to 215.9")) << r.err;
    EXPECT_TRUE(contains(r.err, "rounded value of tl-x from -3 to 0")) << r.err;
    const RunResult bad =
        run_for(world.under({"usb"}, {kScanimage, "-d", "vkref:usb:2", "-n", "--mode", "Lineart"}), 60000);
    EXPECT_NE(0, bad.exit_code);
    EXPECT_TRUE(contains(bad.err, "setting of option --mode failed")) << bad.err;
}

TEST_F(Scanimage, UnknownDevicesAreRefused)
{
    for (const char *device : {"vkref:usb:7", "vkref:net:10.77.0.200", "vkref:serial:1"}) {
        const RunResult r = run_for(world.under({"usb"}, {kScanimage, "-d", device, "-n"}), 60000);
        EXPECT_NE(0, r.exit_code) << device;
        EXPECT_TRUE(contains(r.err, "open of device")) << device << "\n" << r.err;
    }
}
