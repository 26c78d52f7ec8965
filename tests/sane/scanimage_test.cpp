// scanimage (Debian's sane-utils) with the back-end vkref against the
// simulated scanners: listing, options, scans in every output format, the
// feeder, the scanner's error states, cancel by SIGINT and a scanner that
// vanishes. Every front-end runs under vksim with SANE_CONFIG_DIR naming the
// world's folder, whose dll.conf lists vkref alone (FrontendWorld::under),
// through run_frontend.sh, which refuses any other config folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/sane/frontend_world.h"
#include "sim/scan/glass_chart.h"
#include "tests/tools/run_tool.h"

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

// argv (a command line of FrontendWorld) with NAME=VALUE entries added to
// its environment: the wrapper and vksim pass them on to the front-end.
RunResult run_with_env(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    RunOptions opts;
    opts.timeout_ms = 60000;
    opts.env = env;
    return run(argv, opts);
}

// False for a case under vksim usb that cannot run in this build (see kUsbFrontendsRun).
bool runs_here(const std::vector<std::string> &sim)
{
    return kUsbFrontendsRun || sim.empty() || sim[0] != "usb";
}

} // namespace

TEST_F(Scanimage, FrontendRunsOnlyWithAConfigFolderNamingVkrefAlone)
{
    // The stock config folder's back-ends broadcast on the machine's
    // network: the wrapper runs nothing unless SANE_CONFIG_DIR names a
    // folder whose dll.conf lists vkref alone. The command is echo, so
    // nothing reaches a network even when a row is wrongly let through.
    const std::string other = world.file("other");
    std::filesystem::create_directory(other);
    std::ofstream(other + "/dll.conf") << "vkref\nnet\n";
    struct Case {
        const char *what;
        std::vector<std::string> env; // arguments of /usr/bin/env before the wrapper
        int exit_code;
    } cases[] = {
        {"unset", {"-u", "SANE_CONFIG_DIR"}, 125},
        {"relative", {"SANE_CONFIG_DIR=conf"}, 125},
        {"with the defaults appended", {"SANE_CONFIG_DIR=" + world.config_dir() + ":"}, 125},
        {"another back-end too", {"SANE_CONFIG_DIR=" + other}, 125},
        {"vkref alone", {"SANE_CONFIG_DIR=" + world.config_dir()}, 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        argv.insert(argv.end(), {kRunFrontend, "/bin/echo", "ran"});
        const RunResult r = run_for(argv, 10000);
        EXPECT_EQ(c.exit_code, r.exit_code) << c.what << "\n" << r.err;
        EXPECT_EQ(c.exit_code == 0, contains(r.out, "ran")) << c.what;
    }
}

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
        if (!runs_here(c.outer))
            continue;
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
    const std::vector<std::string> scanimage{kScanimage, "-f", "%d%n"};
    const RunResult r = run_with_env(kUsbFrontendsRun ? world.under({"usb"}, {"net", "--scanners", "2"}, scanimage)
                                                      : world.under({"net", "--scanners", "2"}, scanimage),
                                     {"SANE_DEBUG_VKREF=2"});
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
    const RunResult r = run_for(world.under({"net"}, {kScanimage, "-d", "vkref:net:10.77.0.2", "-n", "--resolution", "100",
                                                      "-x", "500", "-l", "-3"}),
                                60000);
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_TRUE(contains(r.err, "rounded value of resolution from 100 to 75")) << r.err;
    EXPECT_TRUE(contains(r.err, "rounded value of br-x from 500 to 215.9")) << r.err;
    EXPECT_TRUE(contains(r.err, "rounded value of tl-x from -3 to 0")) << r.err;
    const RunResult bad =
        run_for(world.under({"net"}, {kScanimage, "-d", "vkref:net:10.77.0.2", "-n", "--mode", "Lineart"}), 60000);
    EXPECT_NE(0, bad.exit_code);
    EXPECT_TRUE(contains(bad.err, "setting of option --mode failed")) << bad.err;
}

TEST_F(Scanimage, AnEmptyWindowIsWidenedToOnePixelAndSaysSo)
{
    // -x and -y are the width and height: 0 leaves no window. The back-end
    // keeps one pixel and tells the front-end it rounded the value.
    const std::string out = world.file("empty.pnm");
    const RunResult r = run_for(world.under({"net"}, {kScanimage, "-d", "vkref:net:10.77.0.2", "--format=pnm",
                                                      "-x", "0", "-y", "0", "-o", out}),
                                60000);
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_TRUE(contains(r.err, "rounded value of br-x from 0 to 0.339")) << r.err;
    EXPECT_TRUE(contains(r.err, "rounded value of br-y from 0 to 0.339")) << r.err;
    Pnm image;
    std::string why;
    ASSERT_TRUE(read_image(out, &image, &why)) << why;
    EXPECT_EQ(1u, image.width);
    EXPECT_EQ(1u, image.height);
}

TEST_F(Scanimage, DebugLevelsRouteTheLibrariesStreams)
{
    struct Case {
        const char *level; // "" for unset
        bool vkref_lines, library_info;
    };
    for (const Case &c : {Case{"", false, false}, Case{"3", true, false}, Case{"4", true, true}}) {
        std::vector<std::string> env;
        if (*c.level)
            env.push_back(std::string("SANE_DEBUG_VKREF=") + c.level);
        const RunResult r = run_with_env(world.under({"net"}, {kScanimage, "-d", "vkref:net:10.77.0.2", "-n"}), env);
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ(c.vkref_lines, contains(r.err, "[vkref] sane_open(\"net:10.77.0.2\")")) << c.level << "\n" << r.err;
        EXPECT_EQ(c.library_info, contains(r.err, "INFO: File[ net/")) << c.level << "\n" << r.err;
        if (!*c.level) {
            EXPECT_EQ("Output format is not set, using pnm as a default.\n", r.err) << "unset: only scanimage's line";
        }
    }
}

TEST_F(Scanimage, UnknownDevicesAreRefused)
{
    // No USB scanner; nothing on the other network (no route).
    for (const char *device : {"vkref:usb:7", "vkref:net:10.99.0.1", "vkref:serial:1"}) {
        const RunResult r = run_for(world.under({"net"}, {kScanimage, "-d", device, "-n"}), 60000);
        EXPECT_NE(0, r.exit_code) << device;
        EXPECT_TRUE(contains(r.err, "open of device")) << device << "\n" << r.err;
    }
}

namespace {

// A scan window in pixels at the scan resolution, as the scanner's chart
// shows it (the back-end's own arithmetic is tested in vkref_unit_test).
struct Window {
    bool gray;
    int dpi;
    std::uint32_t x, y, w, h;
};

std::vector<std::uint8_t> expected_pixels(const Window &win)
{
    vk::simscan::ScanWindow w;
    w.width = win.w;
    w.height = win.h;
    w.x = win.x;
    w.y = win.y;
    w.dpi = static_cast<std::uint32_t>(win.dpi);
    w.mode = win.gray ? vk::simscan::ScanMode::Gray : vk::simscan::ScanMode::Color;
    std::vector<std::uint8_t> out(vk::simscan::window_bytes(w));
    vk::simscan::fill_window(w, 0, out.data(), out.size());
    return out;
}

// scanimage's geometry options for a window given in pixels at win.dpi:
// whole pixels in mm, which the back-end rounds to the nearest pixel.
std::vector<std::string> geometry_args(const Window &win)
{
    const auto mm = [&](double px) { return std::to_string(px * 25.4 / win.dpi); };
    return {"--mode", win.gray ? "Gray" : "Color", "--resolution", std::to_string(win.dpi),
            "-l", mm(win.x),    "-t",           mm(win.y),
            "-x", mm(win.w),    "-y",           mm(win.h)};
}

void expect_image(const std::string &path, const Window &win, const std::string &what)
{
    Pnm image;
    std::string why;
    ASSERT_TRUE(read_image(path, &image, &why)) << what << ": " << why;
    EXPECT_EQ(win.gray, image.gray) << what;
    EXPECT_EQ(win.w, image.width) << what;
    EXPECT_EQ(win.h, image.height) << what;
    EXPECT_TRUE(expected_pixels(win) == image.pixels) << what << ": pixels differ from the chart";
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST_F(Scanimage, ScansEqualTheChartInEveryFormat)
{
    struct Case {
        const char *sim;
        const char *device;
        const char *file;
        Window win;
    };
    const Case cases[] = {
        {"net", "vkref:net:10.77.0.2", "net-color-75.pnm", {false, 75, 75, 150, 40, 30}},
        {"net", "vkref:net:10.77.0.2", "net-gray-150.png", {true, 150, 300, 120, 64, 48}},
        {"net", "vkref:net:10.77.0.2", "net-color-300.tiff", {false, 300, 1000, 2000, 33, 17}},
        {"usb", "vkref:usb:2", "usb-gray-75.pnm", {true, 75, 0, 0, 50, 20}},
        {"usb", "vkref:usb:2", "usb-color-600.png", {false, 600, 5000, 7000, 100, 15}},
        {"usb", "vkref:usb:2", "usb-gray-300.tiff", {true, 300, 2500, 3490, 50, 12}},
    };
    for (const Case &c : cases) {
        if (!runs_here({c.sim}))
            continue;
        const std::string out = world.file(c.file);
        const std::string format = std::string(c.file).substr(std::string(c.file).rfind('.') + 1);
        const RunResult r = run_for(
            world.under({c.sim}, concat({kScanimage, "-d", c.device, "--format", format, "-o", out}, geometry_args(c.win))),
            60000);
        ASSERT_EQ(0, r.exit_code) << c.file << "\n" << r.err;
        expect_image(out, c.win, c.file);
    }
}

TEST_F(Scanimage, FeederPagesInABatch)
{
    // scanimage turns NO_DOCS after a page into success only for an
    // unlimited batch; with --batch-count the status stays 7.
    struct Case {
        const char *what;
        std::vector<std::string> sim;
        const char *device;
        const char *count; // "" for an unlimited batch
        int exit_code;
        int pages;         // files left
        const char *message;
    };
    const Case cases[] = {
        {"network feeder runs empty", {"net", "--pages", "2"}, "vkref:net:10.77.0.2", "", 0, 2,
         "Batch terminated, 2 pages scanned"},
        {"USB feeder runs empty", {"usb", "--pages", "2"}, "vkref:usb:2", "", 0, 2, "Batch terminated, 2 pages scanned"},
        {"empty before the count", {"net", "--pages", "2"}, "vkref:net:10.77.0.2", "4", 7, 2,
         "Batch terminated, 2 pages scanned"},
        {"count reached first", {"usb", "--pages", "3"}, "vkref:usb:2", "2", 0, 2, "Batch terminated, 2 pages scanned"},
        {"empty from the start", {"net", "--pages", "0"}, "vkref:net:10.77.0.2", "", 7, 0,
         "sane_start: Document feeder out of documents"},
        {"jam at page 2", {"net", "--pages", "3", "--jam", "2"}, "vkref:net:10.77.0.2", "", 6, 1,
         "sane_start: Document feeder jammed"},
        {"USB jam at page 1", {"usb", "--pages", "3", "--jam", "1"}, "vkref:usb:2", "", 6, 0,
         "sane_start: Document feeder jammed"},
    };
    const Window win{false, 75, 10, 20, 16, 8};
    for (const Case &c : cases) {
        if (!runs_here(c.sim))
            continue;
        const std::string pattern = world.file(std::string(c.sim[0]) + "-%d.pnm");
        std::vector<std::string> args{kScanimage, "-d", c.device, "--source", "ADF", "--batch=" + pattern};
        if (*c.count)
            args.insert(args.end(), {"--batch-count", c.count});
        const RunResult r = run_with_env(world.under(c.sim, concat(args, geometry_args(win))), {"SANE_DEBUG_VKREF=1"});
        EXPECT_EQ(c.exit_code, r.exit_code) << c.what << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.what << "\n" << r.err;
        // The refusal that ends the batch comes with the scanner's status record.
        const bool refused = std::string(c.what) != "count reached first";
        EXPECT_EQ(refused, contains(r.err, "scan refused with reply status ")) << c.what << "\n" << r.err;
        EXPECT_EQ(refused, contains(r.err, "; status record: ScannerStatus 0x")) << c.what << "\n" << r.err;
        for (int page = 1; page <= 4; ++page) {
            const std::string path = world.file(std::string(c.sim[0]) + "-" + std::to_string(page) + ".pnm");
            const bool kept = page <= c.pages;
            EXPECT_EQ(kept, std::filesystem::exists(path) && std::filesystem::file_size(path) > 0)
                << c.what << ": page " << page;
            if (kept) {
                expect_image(path, win, std::string(c.what) + " page " + std::to_string(page));
            }
            std::filesystem::remove(path);
        }
    }
}

TEST_F(Scanimage, TestModeReadsCleanly)
{
    for (const char *sim : {"net", "usb"}) {
        if (!runs_here({sim}))
            continue;
        const std::string device = std::string("vkref:") + (std::string(sim) == "net" ? "net:10.77.0.2" : "usb:2");
        const RunResult r =
            run_for(world.under({sim}, {kScanimage, "-d", device, "-T", "-x", "20", "-y", "10"}), 60000);
        EXPECT_EQ(0, r.exit_code) << sim << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "scanning image of size 59x30 pixels at 24 bits/pixel")) << sim << "\n" << r.err;
    }
}

TEST_F(Scanimage, InterruptedScanEndsAtOnceAndTheNextScanWorks)
{
    // A scanner sending one byte a second: SIGINT (scanimage's handler calls
    // sane_cancel while sane_read waits in Read) ends scanimage with 2 and no
    // file; then a scan on the same simulated scanner gets its image.
    const std::string script =
        "\"$2\" -d vkref:net:10.77.0.2 -o \"$1/cut.pnm\" & pid=$!\n"
        "sleep 1\n"
        "t0=$(date +%s%N); kill -INT $pid; wait $pid; rc=$?; t1=$(date +%s%N)\n"
        "echo \"first $rc $(( (t1 - t0) / 1000000 ))\"\n"
        "\"$2\" -d vkref:net:10.77.0.2 --mode Gray -l 10 -t 10 -x 0.3 -y 0.3 -o \"$1/next.pnm\"\n"
        "echo \"next $?\"\n";
    const RunResult r =
        run_for(world.under({"net", "--rate", "1"}, {"/bin/sh", "-c", script, "sh", world.dir(), kScanimage}), 60000);
    ASSERT_EQ(0, r.exit_code) << r.err;
    int rc = -1, ms = -1, next = -1;
    ASSERT_EQ(3, std::sscanf(r.out.c_str(), "first %d %d\nnext %d", &rc, &ms, &next)) << r.out << r.err;
    EXPECT_EQ(2, rc) << r.err;
    EXPECT_TRUE(contains(r.err, "sane_read: Operation was canceled")) << r.err;
    EXPECT_LT(ms, 2500) << "from SIGINT to scanimage's end";
    EXPECT_FALSE(std::filesystem::exists(world.file("cut.pnm")));
    EXPECT_EQ(0, next) << r.err;
    expect_image(world.file("next.pnm"), {true, 75, 30, 30, 1, 1}, "the scan after the cancel");
}

TEST_F(Scanimage, InterruptedUsbScanEndsAtOnce)
{
    if (!kUsbFrontendsRun)
        GTEST_SKIP() << "a front-end under vksim usb hangs before main() in a sanitized build";
    RunOptions opts;
    opts.timeout_ms = 60000;
    opts.interrupt_when = [](const std::string &err) { return contains(err, "[vkref] usb:2: SCNX"); };
    opts.interrupt_delay_ms = 500;
    opts.env = {"SANE_DEBUG_VKREF=3"};
    const std::string out = world.file("cut.pnm");
    const RunResult r = run(world.under({"usb", "--rate", "1"}, {kScanimage, "-d", "vkref:usb:2", "-o", out}), opts);
    EXPECT_EQ(2, r.exit_code) << r.err;
    EXPECT_TRUE(contains(r.err, "sane_read: Operation was canceled")) << r.err;
    EXPECT_TRUE(contains(r.err, "job ended early (cancelled); STOP")) << r.err;
    EXPECT_GT(r.after_signal_ms, 0u);
    // A USB Read waits in libusb bulk reads of up to 2 s and looks at the
    // cancel between them; then STOP, the drain and the close follow. One
    // slice plus a margin a loaded machine still meets.
    EXPECT_LT(r.after_signal_ms, 5000u) << "from SIGINT to the end";
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(Scanimage, ScannerInUseIsBusy)
{
    const std::string script =
        "\"$2\" -d vkref:net:10.77.0.2 -o \"$1/first.pnm\" & pid=$!\n"
        "sleep 1\n"
        "\"$2\" -d vkref:net:10.77.0.2 -x 5 -y 5 -o \"$1/second.pnm\"; echo \"second $?\"\n"
        "kill -INT $pid; wait $pid\n";
    const RunResult r =
        run_for(world.under({"net", "--rate", "1000"}, {"/bin/sh", "-c", script, "sh", world.dir(), kScanimage}), 60000);
    EXPECT_TRUE(contains(r.out, "second 3\n")) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "sane_start: Device busy")) << r.err;
}

TEST_F(Scanimage, VanishedScannerIsAnIoErrorWithoutHanging)
{
    struct Case {
        const char *sim;
        const char *device;
    };
    for (const Case &c : {Case{"net", "vkref:net:10.77.0.2"}, Case{"usb", "vkref:usb:2"}}) {
        if (!runs_here({c.sim}))
            continue;
        const std::string out = world.file(std::string(c.sim) + ".pnm");
        const RunResult r = run_for(world.under({c.sim, "--vanish-after", "3000"},
                                                {kScanimage, "-d", c.device, "-x", "50", "-y", "50", "-o", out}),
                                    60000);
        EXPECT_FALSE(r.timed_out) << c.sim;
        EXPECT_EQ(9, r.exit_code) << c.sim << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "sane_read: Error during device I/O")) << c.sim << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.sim;
    }
}
