// vkscan's commands end to end over the network library, against scanners
// that vksim simulates in namespaces of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/tools/png_read.h"
#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "sim/scan/test_chart.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

namespace {

class NetJob : public WithScratchDir<> {
protected:
    NetJob() : WithScratchDir("vkscan_test") {}
};

std::vector<std::uint8_t> chart(std::uint32_t w, std::uint32_t h)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h * 3);
    vk::simscan::fill_chart(w, h, 0, bytes.data(), bytes.size());
    return bytes;
}

} // namespace

TEST_F(NetJob, ListFindsEveryStartedScanner)
{
    const RunResult r = run_for(under_net_sim({"--scanners", "3", "--model", "QM F410TKB", "--model",
                                               "QM F411TK"},
                                              {"list", "--net"}),
                                30000);
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("net   QM_F410TKB-IP-10.77.0.2  QM F410TKB  net:10.77.0.2\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("net   QM_F411TK-IP-10.77.0.3   QM F411TK   net:10.77.0.3\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("net   QM_F410TKB-IP-10.77.0.4  QM F410TKB  net:10.77.0.4\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("3 scanners found\n"));
    EXPECT_EQ("", r.err);
}

TEST_F(NetJob, ScannedImageIsTheSimulatorsChart)
{
    // An odd size and request, so that neither rows nor pixels line up with reads.
    const std::uint32_t w = 97, h = 31;
    const RunResult r = run_for(under_net_sim({"--scanners", "2"},
                                              {"scan", "net:10.77.0.3", "--size", "97x31", "--request",
                                               "1000", "-o", file("a.png"), "--raw", file("a.raw")}),
                                30000);
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("net:10.77.0.3: 97x31 image, 9021 bytes in ")) << r.out;
    EXPECT_EQ("", r.err) << "no progress line when standard error is no terminal";
    const std::string raw = read_file(file("a.raw"));
    const std::vector<std::uint8_t> want = chart(w, h);
    EXPECT_TRUE(std::vector<std::uint8_t>(raw.begin(), raw.end()) == want) << "raw bytes differ";
    Image png;
    ASSERT_TRUE(read_png_rgb(file("a.png"), &png));
    EXPECT_EQ(w, png.width);
    EXPECT_EQ(h, png.height);
    EXPECT_TRUE(png.rgb == want) << "PNG pixels differ";
}

TEST_F(NetJob, StatusShowsFieldsAndScannerErrorBit)
{
    const RunResult r =
        run_for(under_net_sim({"--high-error", "0x05"}, {"status", "net:10.77.0.2"}), 30000);
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("device         net:10.77.0.2\n"));
    EXPECT_NE(std::string::npos, r.out.find("model          QM F410TKJv\n"));
    EXPECT_NE(std::string::npos, r.out.find("high error     0x05 (scanner error, other bits 0x01)\n")) << r.out;
}

TEST_F(NetJob, ProbeAcceptsAScanner)
{
    const RunResult r = run_for(under_net_sim({}, {"probe", "10.77.0.2"}), 30000);
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("scanner at 10.77.0.2 answered\n", r.out);
}

// Failures that reach the scanner side: each gives one line and its status.
TEST_F(NetJob, FailuresAtTheScannerSide)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    } cases[] = {
        // Nothing at .50: the connect fails (no ARP answer, about 3 s).
        {{"scan", "net:10.77.0.50", "-o", file("x.png")}, 4,
         "cannot open net:10.77.0.50 (not found by discovery either)"},
        {{"status", "net:10.77.0.50"}, 4, "no status reply from net:10.77.0.50"},
        {{"probe", "10.77.0.50"}, 4, "no scanner answered at 10.77.0.50"},
        // The simulator caps an image at 256 MiB.
        {{"scan", "net:10.77.0.2", "--size", "16384x16384", "-o", file("x.png")}, 1,
         "net:10.77.0.2 refused the scan: size out of range"},
        {{"scan", "net:10.77.0.2", "--size", "8x8", "-o", "/nonexistent/dir/x.png"}, 5,
         "cannot write /nonexistent/dir/x.png: No such file or directory"},
    };
    for (const Case &c : cases) {
        const RunResult r = run_for(under_net_sim({}, c.args), 30000);
        EXPECT_EQ(c.exit_code, r.exit_code) << c.args[1];
        EXPECT_EQ("vkscan: " + c.message + "\n", r.err) << c.args[1];
    }
    EXPECT_FALSE(std::filesystem::exists(file("x.png")));
}

TEST_F(NetJob, ProgressLineOnATerminal)
{
    // script(1) gives vkscan a terminal; its output is what the terminal shows.
    // 12288 bytes at 100 kB/s: long enough for a rate and a time left.
    std::string line;
    for (const std::string &a : under_net_sim({"--rate", "100000"}, {"scan", "net:10.77.0.2", "--size", "64x64", "-o", file("t.png")}))
        line += "'" + a + "' ";
    const RunResult r = run_for({"/usr/bin/script", "-qec", line, "/dev/null"}, 30000);
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\r[####################] 100%  12.3 kB of 12.3 kB  ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" left\033[K\r\n")) << r.out;
}

// Outputs are checked and opened before anything is sent: a bad path costs
// no scan, and no other output is left behind. The simulator counts what
// its scanners received and sent.
TEST_F(NetJob, BadOutputPathIsFoundBeforeTheScan)
{
    const std::string quiet_traffic = "vksim: traffic: TCP connections 0, bytes received 0, bytes sent 0; ";
    struct Case {
        std::vector<std::string> outputs;
        std::string message;
    } cases[] = {
        {{"-o", "/nonexistent/dir/x.png"}, "cannot write /nonexistent/dir/x.png: No such file or directory"},
        {{"-o", file("p.png"), "--raw", "/nonexistent/x.raw"}, "cannot write /nonexistent/x.raw: No such file or directory"},
        {{"--output=" + dir_}, "cannot write " + dir_ + ": Is a directory"},
        {{"-o", file("p.png"), "--raw", file("sub/")}, "cannot write " + file("sub/") + ": Is a directory"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"scan", "net:10.77.0.2", "--size", "8x8"};
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        const RunResult r = run_for(under_net_sim({"--traffic"}, args), 30000);
        EXPECT_EQ(5, r.exit_code) << c.message;
        EXPECT_EQ(0u, r.err.find("vkscan: " + c.message + "\n" + quiet_traffic)) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir_)) << c.message << ": something was left behind";
    }
    // The counts are real: a scan that runs shows its bytes.
    const RunResult ok = run_for(under_net_sim({"--traffic"}, {"scan", "net:10.77.0.2", "--size", "8x8", "-o",
                                                               file("ok.png")}),
                                 30000);
    ASSERT_EQ(0, ok.exit_code) << ok.err;
    EXPECT_EQ(0u, ok.err.find("vksim: traffic: TCP connections 1, bytes received 16, bytes sent 208; ")) << ok.err;
}

// A failed scan leaves an existing file of the output's name as it was,
// and no temporary file beside it.
TEST_F(NetJob, FailedScanKeepsTheOldFile)
{
    std::ofstream(file("keep.png")) << "old";
    const RunResult r = run_for(under_net_sim({}, {"scan", "net:10.77.0.2", "--size", "16384x16384", "-o",
                                                   file("keep.png")}),
                                30000);
    EXPECT_EQ(1, r.exit_code) << r.err;
    EXPECT_EQ("old", read_file(file("keep.png")));
    std::size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
        entries += e.path().filename() == "keep.png" ? 0 : 1;
    EXPECT_EQ(0u, entries) << "a temporary file was left behind";
}
