// vkscan's commands end to end over the USB library (real libusb-1.0),
// against the scanner that `vksim usb` simulates inside vkscan's process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "tests/tools/png_read.h"
#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "sim/scan/test_chart.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

namespace {

class UsbJob : public WithScratchDir<> {
protected:
    UsbJob() : WithScratchDir("vkscan_usb_test") {}
};

} // namespace

TEST_F(UsbJob, ListShowsTheScannerByBusAddress)
{
    const RunResult r = run_for(under_usb_sim({"--model", "QM F412TKJv"}, {"list", "--usb"}), 30000);
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("KIND  NAME                  MODEL        ADDRESS\n"
              "usb   QM_F412TKJv-USB No 1  QM F412TKJv  usb:2\n"
              "1 scanner found\n",
              r.out);
}

TEST_F(UsbJob, ListOfBothKindsShowsBoth)
{
    // The network side runs discovery in vksim's namespace with only lo
    // (nothing found); USB finds the scanner. The later option does not
    // replace the earlier one.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"list", "--usb", "--net"},
                                                 std::vector<std::string>{"list", "--all"}}) {
        const RunResult r = run_for(under_usb_sim({}, args), 30000);
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("usb:2\n1 scanner found\n")) << args[1] << "\n" << r.out;
    }
}

TEST_F(UsbJob, WrongEndpointIsNamedWithTheFailure)
{
    const RunResult r =
        run_for(under_usb_sim({}, {"--ep-in", "0x83", "scan", "usb:2", "--size", "8x8", "-o", file("e.png")}), 30000);
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ("vkscan: no scan reply from usb:2 (--ep-in 0x83: is that the scanner's bulk IN endpoint? "
              "Its usual one is 0x81)\n",
              r.err);
    EXPECT_FALSE(std::filesystem::exists(file("e.png")));
}

TEST_F(UsbJob, ScannedImageIsTheSimulatorsChart)
{
    // 1000-byte requests over 512-byte packets: bytes stay staged between reads.
    const std::uint32_t w = 61, h = 23;
    const RunResult r = run_for(under_usb_sim({}, {"scan", "usb:2", "--size", "61x23", "--request", "1000",
                                                   "-o", file("u.png"), "--raw", file("u.raw")}),
                                30000);
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("", r.err) << "no progress line when standard error is no terminal";
    std::vector<std::uint8_t> want(static_cast<std::size_t>(w) * h * 3);
    vk::simscan::fill_chart(w, h, 0, want.data(), want.size());
    const std::string raw = read_file(file("u.raw"));
    EXPECT_TRUE(std::vector<std::uint8_t>(raw.begin(), raw.end()) == want) << "raw bytes differ";
    Image png;
    ASSERT_TRUE(read_png_rgb(file("u.png"), &png));
    EXPECT_TRUE(png.rgb == want) << "PNG pixels differ";
}

TEST_F(UsbJob, StatusAndUnknownDevice)
{
    RunResult r = run_for(under_usb_sim({"--high-error", "4"}, {"status", "usb:2"}), 30000);
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("high error     0x04 (scanner error)\n")) << r.out;

    r = run_for(under_usb_sim({}, {"scan", "usb:9", "-o", file("x.png")}), 30000);
    EXPECT_EQ(4, r.exit_code);
    EXPECT_EQ("vkscan: no scanner at usb:9\n", r.err);
}

TEST_F(UsbJob, InterruptedScanCancelsAndCloses)
{
    RunOptions opts;
    opts.timeout_ms = 30000;
    opts.interrupt_when = [](const std::string &err) { return err.find("Open device OK!") != std::string::npos; };
    opts.interrupt_delay_ms = 500;
    const RunResult r =
        run(under_usb_sim({"--rate", "20000"}, {"--log", "scan", "usb:2", "-o", file("c.png")}), opts);
    EXPECT_EQ(130, r.exit_code) << r.err;
    EXPECT_GT(r.after_signal_ms, 0u);
    EXPECT_LT(r.after_signal_ms, 3000u) << "from SIGINT to the end";
    EXPECT_NE(std::string::npos, r.err.find("Close success")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("vkscan: scan of usb:2 cancelled after ")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(file("c.png")));
}
