// `vksim net|usb --image noise[:SEED]`: the scanners stream the seeded noise
// instead of the chart, over both transports.
#include <gtest/gtest.h>

#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "sim/scan/test_noise.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

namespace {

class NoiseImage : public WithScratchDir<> {
protected:
    NoiseImage() : WithScratchDir("vk_noise_test") {}
};

} // namespace

TEST_F(NoiseImage, ScannersStreamTheSeededNoise)
{
    const struct {
        const char *sim, *device, *image;
        std::uint64_t seed;
    } cases[] = {
        {"net", "net:10.77.0.2", "noise", 1},
        {"net", "net:10.77.0.2", "noise:7", 7},
        {"usb", "usb:2", "noise:7", 7},
    };
    const std::uint32_t w = 97, h = 31; // rows and reads out of step
    std::vector<std::uint8_t> other(w * h * 3);
    vk::simscan::fill_noise(2, 0, other.data(), other.size());
    for (const auto &c : cases) {
        const RunResult r = run_for({kVksim, c.sim, "--quiet", "--image", c.image, "--", kVkscan, "scan", c.device,
                                     "--size", "97x31", "-o", file("n.png"), "--raw", file("n.raw")},
                                    60000);
        ASSERT_EQ(0, r.exit_code) << c.sim << " " << c.image << "\n" << r.err;
        std::vector<std::uint8_t> want(w * h * 3);
        vk::simscan::fill_noise(c.seed, 0, want.data(), want.size());
        const std::string raw = read_file(file("n.raw"));
        EXPECT_TRUE(raw == std::string(want.begin(), want.end())) << c.sim << " " << c.image;
        EXPECT_FALSE(raw == std::string(other.begin(), other.end())) << "the seed changes nothing";
    }
    const RunResult bad = run_for({kVksim, "net", "--image", "noise:x", "--", "/bin/true"}, 10000);
    EXPECT_EQ(2, bad.exit_code);
    EXPECT_NE(std::string::npos, bad.err.find("--image needs chart, noise or noise:SEED")) << bad.err;
}

TEST(NoiseBytes, AnyOffsetGivesTheSameStream)
{
    std::vector<std::uint8_t> whole(1000), pieces(1000);
    vk::simscan::fill_noise(3, 0, whole.data(), whole.size());
    for (std::size_t at = 0; at < pieces.size(); at += 13)
        vk::simscan::fill_noise(3, at, pieces.data() + at, std::min<std::size_t>(13, pieces.size() - at));
    EXPECT_EQ(whole, pieces);
}
