// saned (Debian's sane-utils) serving vkref over loopback, and scanimage
// reaching it through SANE's own net back-end: the client's dll.conf names
// only "net", the server's only "vkref". Everything runs under vksim net:
// 127.0.0.1 and port 6566 are those of vksim's private namespace. Both
// sides get a system bus address that leads nowhere, so that neither
// saned nor the net back-end asks a real service discovery daemon to
// publish or browse on the machine's network.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/sane/frontend_world.h"
#include "sim/scan/glass_chart.h"
#include "tests/tools/run_tool.h"

using namespace sanetest;
using tooltest::RunResult;
using tooltest::run_for;

namespace {

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class Saned : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.ok()) << "cannot make a scratch folder under /tmp";
        std::filesystem::create_directory(client_conf());
        std::ofstream(client_conf() + "/dll.conf") << "net\n";
        std::ofstream(client_conf() + "/net.conf") << ""; // no hosts: the device name says which
    }

    std::string client_conf() const { return world.file("client-conf"); }

    // Runs saned (standalone, bound to 127.0.0.1, forking a child per
    // client) under vksim with sim_args, waits (bounded) until it listens,
    // runs each client line (shell words; C runs scanimage with the
    // client's config folder, V a front-end of vkref, $D is the scratch
    // folder) and prints "rc N"
    // after each, then ends saned.
    RunResult serve(const std::vector<std::string> &sim_args, const std::vector<std::string> &clients) const
    {
        std::string script =
            "export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$D/no-such-bus\n"
            "unset SANE_DEFAULT_DEVICE\n"
            // V runs a front-end of vkref: SANE_CONFIG_DIR lists vkref alone.
            "V() { SANE_CONFIG_DIR=\"$SRV\" \"$RF\" \"$@\"; }\n"
            // (saned as a simple command, so that $! is saned itself)
            "SANE_CONFIG_DIR=\"$SRV\" \"$RF\" \"$SANED\" -l -e -d 1 -b 127.0.0.1 2> \"$D/saned.log\" & saned=$!\n"
            "i=0; until grep -q ':19A6 00000000:0000 0A' /proc/net/tcp; do\n"
            "  i=$((i + 1)); [ $i -lt 100 ] || { echo 'saned does not listen'; kill $saned; exit 1; }; sleep 0.05\n"
            "done\n"
            // The client loads only SANE's net back-end: nothing of this
            // build, so no sanitizer runtime either.
            "C() { SANE_CONFIG_DIR=\"$CLI\" \"$SCANIMAGE\" \"$@\"; }\n";
        for (const std::string &c : clients)
            script += c + "; echo \"rc $?\"\n";
        script += "kill $saned; wait $saned 2>/dev/null; exit 0\n";
        std::vector<std::string> argv{kVksim, "net", "--quiet"};
        argv.insert(argv.end(), sim_args.begin(), sim_args.end());
        argv.insert(argv.end(), {"--", "/usr/bin/env", "RF=" + kRunFrontend, "SRV=" + world.config_dir(),
                                 "CLI=" + client_conf(), "SCANIMAGE=" + kScanimage, std::string("SANED=") + SANED_PATH, "D=" + world.dir(), "/bin/sh",
                                 "-c", script});
        return run_for(argv, 90000);
    }

    std::string saned_log() const
    {
        std::ifstream in(world.file("saned.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    FrontendWorld world;
};

std::vector<std::uint8_t> chart(bool gray, std::uint32_t dpi, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                std::uint32_t h)
{
    vk::simscan::ScanWindow win{w, h, x, y, dpi, gray ? vk::simscan::ScanMode::Gray : vk::simscan::ScanMode::Color};
    std::vector<std::uint8_t> out(vk::simscan::window_bytes(win));
    vk::simscan::fill_window(win, 0, out.data(), out.size());
    return out;
}

} // namespace

TEST_F(Saned, ScansThroughSanedEqualTheDirectScanAndTheChart)
{
    // 300 dpi: -l 10.16 mm = 120 px, -t 20.32 mm = 240 px, 64 x 32 px;
    // 150 dpi grey: -l 5.08 mm = 30 px, -t 10.16 mm = 60 px, 48 x 20 px.
    const std::string colour = "--resolution 300 -l 10.16 -t 20.32 -x 5.4187 -y 2.7093";
    const std::string grey = "--mode Gray --resolution 150 -l 5.08 -t 10.16 -x 8.128 -y 3.3867";
    const RunResult r = serve({}, {"C -d net:127.0.0.1:vkref:net:10.77.0.2 " + colour + " -o \"$D/saned.pnm\"",
                                   "V \"$SCANIMAGE\" -d vkref:net:10.77.0.2 " + colour + " -o \"$D/direct.pnm\"",
                                   "C -d net:127.0.0.1:vkref:net:10.77.0.2 " + grey + " --format png -o \"$D/grey.png\""});
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_EQ("rc 0\nrc 0\nrc 0\n", r.out) << r.err << saned_log();
    struct Case {
        const char *file;
        bool gray;
        std::uint32_t dpi, x, y, w, h;
    } cases[] = {{"saned.pnm", false, 300, 120, 240, 64, 32},
                 {"direct.pnm", false, 300, 120, 240, 64, 32},
                 {"grey.png", true, 150, 30, 60, 48, 20}};
    for (const Case &c : cases) {
        Pnm image;
        std::string why;
        ASSERT_TRUE(read_image(world.file(c.file), &image, &why)) << c.file << ": " << why;
        EXPECT_EQ(c.gray, image.gray) << c.file;
        EXPECT_EQ(c.w, image.width) << c.file;
        EXPECT_EQ(c.h, image.height) << c.file;
        EXPECT_TRUE(chart(c.gray, c.dpi, c.x, c.y, c.w, c.h) == image.pixels) << c.file << ": pixels differ";
    }
}

TEST_F(Saned, OptionsAndScannerStatesCrossSaned)
{
    const std::string dev = "-d net:127.0.0.1:vkref:net:10.77.0.2";
    const RunResult r = serve({"--pages", "3", "--jam", "3"},
                              {"C " + dev + " -A",
                               // two pages, then the jammed third ends the batch
                               "C " + dev + " --source ADF -x 5 -y 5 --batch=\"$D/page-%d.pnm\"",
                               // the jammed page stays stuck
                               "C " + dev + " --source ADF -x 5 -y 5 -o \"$D/again.pnm\""});
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    for (const char *line : {"    --mode Color|Gray [Color]\n", "    --resolution 75|150|300|600dpi [75]\n",
                             "    --source Flatbed|ADF [Flatbed]\n", "    -x 0..215.9mm [215.9]\n",
                             "    -y 0..297mm [297]\n", "rc 0\nrc 6\nrc 6\n"})
        EXPECT_TRUE(contains(r.out, line)) << line << "in\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Document feeder jammed")) << r.err;
    for (const char *page : {"page-1.pnm", "page-2.pnm"}) {
        Pnm image;
        std::string why;
        EXPECT_TRUE(read_image(world.file(page), &image, &why)) << page << ": " << why;
        EXPECT_TRUE(chart(false, 75, 0, 0, image.width, image.height) == image.pixels) << page;
    }
}
