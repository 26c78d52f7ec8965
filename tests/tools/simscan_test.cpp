// The simulator's command set, chart and pacing, as both sides use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/scan/glass_chart.h"
#include "sim/scan/image_stream.h"
#include "sim/scan/rate_pacer.h"
#include "sim/scan/scan_command.h"
#include "sim/scan/scan_reply.h"
#include "sim/scan/scan_session.h"
#include "sim/scan/scan_window.h"
#include "sim/scan/scanner_caps.h"
#include "sim/scan/scanner_state.h"
#include "sim/scan/test_chart.h"

using namespace vk::simscan;

TEST(ScanCommand, EncodesFixedLittleEndianBlock)
{
    std::uint8_t b[kCommandSize];
    encode_scan_command({0x0102, 0x0304, 0x05060708}, b);
    const std::uint8_t want[kCommandSize] = {'S', 'C', 'A', 'N', 0x02, 0x01, 0, 0,
                                             0x04, 0x03, 0, 0, 0x08, 0x07, 0x06, 0x05};
    EXPECT_EQ(0, std::memcmp(b, want, sizeof want));
    ScanCommand c;
    ASSERT_EQ(CommandKind::Scan, decode_command(b, sizeof b, &c));
    EXPECT_EQ(0x0102u, c.width);
    EXPECT_EQ(0x0304u, c.height);
    EXPECT_EQ(0x05060708u, c.rate);
}

TEST(ScanCommand, JudgesBlocks)
{
    struct Case {
        const char *what;
        const char magic[5];
        std::uint32_t w, h;
        std::size_t len;
        CommandKind want;
    } cases[] = {
        {"stop", "STOP", 0, 0, kCommandSize, CommandKind::Stop},
        {"one pixel", "SCAN", 1, 1, kCommandSize, CommandKind::Scan},
        {"largest side", "SCAN", kMaxSide, 100, kCommandSize, CommandKind::Scan},
        {"short block", "SCAN", 10, 10, kCommandSize - 1, CommandKind::Incomplete},
        {"empty", "SCAN", 10, 10, 0, CommandKind::Incomplete},
        {"other magic", "scan", 10, 10, kCommandSize, CommandKind::BadMagic},
        {"zero width", "SCAN", 0, 10, kCommandSize, CommandKind::BadSize},
        {"zero height", "SCAN", 10, 0, kCommandSize, CommandKind::BadSize},
        {"side too large", "SCAN", kMaxSide + 1, 1, kCommandSize, CommandKind::BadSize},
        // 16384 x 16384 x 3 exceeds the 256 MiB cap although each side is fine.
        {"too many bytes", "SCAN", kMaxSide, kMaxSide, kCommandSize, CommandKind::BadSize},
    };
    for (const Case &c : cases) {
        std::uint8_t b[kCommandSize];
        encode_scan_command({c.w, c.h, 0}, b);
        std::memcpy(b, c.magic, 4);
        EXPECT_EQ(c.want, decode_command(b, c.len, nullptr)) << c.what;
    }
}

TEST(ScanReply, RoundTripsAndRejectsOtherBytes)
{
    std::uint8_t b[kReplySize];
    encode_reply({kReplyBadSize, 7, 9}, b);
    ScanReply r;
    ASSERT_TRUE(decode_reply(b, sizeof b, &r));
    EXPECT_EQ(kReplyBadSize, r.status);
    EXPECT_EQ(7u, r.width);
    EXPECT_EQ(9u, r.height);
    EXPECT_FALSE(decode_reply(b, kReplySize - 1, &r));
    b[0] = 'X';
    EXPECT_FALSE(decode_reply(b, sizeof b, &r));
}

TEST(TestChart, HasBarsRampAndHue)
{
    // 16 x 8: rows 0-3 bars (two columns per bar), rows 4-5 grey ramp, 6-7 hue.
    const Rgb white = chart_pixel(16, 8, 0, 0), yellow = chart_pixel(16, 8, 2, 3);
    const Rgb black_bar = chart_pixel(16, 8, 15, 0);
    EXPECT_EQ((Rgb{255, 255, 255}).r, white.r);
    EXPECT_EQ(255, yellow.r);
    EXPECT_EQ(255, yellow.g);
    EXPECT_EQ(0, yellow.b);
    EXPECT_EQ(0, black_bar.r + black_bar.g + black_bar.b);
    EXPECT_EQ(0, chart_pixel(16, 8, 0, 4).r);
    EXPECT_EQ(255, chart_pixel(16, 8, 15, 5).g);
    const Rgb red = chart_pixel(16, 8, 0, 7);
    EXPECT_EQ(255, red.r);
    EXPECT_EQ(0, red.g);
    // One-pixel images are defined too.
    EXPECT_EQ(255, chart_pixel(1, 1, 0, 0).r);
}

TEST(TestChart, StreamFromAnyOffsetMatchesWholeImage)
{
    const std::uint32_t w = 37, h = 11;
    const std::size_t total = w * h * 3;
    std::vector<std::uint8_t> whole(total + 5, 0xAA);
    fill_chart(w, h, 0, whole.data(), total + 5);
    for (std::size_t i = 0; i < total; i += 3) {
        const Rgb c = chart_pixel(w, h, static_cast<std::uint32_t>(i / 3 % w),
                                  static_cast<std::uint32_t>(i / 3 / w));
        ASSERT_EQ(c.r, whole[i]);
        ASSERT_EQ(c.g, whole[i + 1]);
        ASSERT_EQ(c.b, whole[i + 2]);
    }
    for (std::size_t i = total; i < total + 5; ++i)
        EXPECT_EQ(0, whole[i]) << "past the end";

    // Odd chunk sizes that split pixels anywhere give the same stream.
    std::vector<std::uint8_t> pieces(total);
    for (std::size_t at = 0, step = 1; at < total; at += step, step = step % 7 + 1)
        fill_chart(w, h, at, pieces.data() + at, std::min(step, total - at));
    EXPECT_EQ(std::vector<std::uint8_t>(whole.begin(), whole.begin() + total), pieces);
}

TEST(RatePacer, AllowsRateOverTime)
{
    RatePacer p(10000, 1000); // 10 kB/s, 100-byte burst
    EXPECT_EQ(100u, p.allowance(1000));
    p.sent(100);
    EXPECT_EQ(0u, p.allowance(1000));
    EXPECT_EQ(1u, p.wait_ms(1000)); // 10 bytes a millisecond
    EXPECT_EQ(5000u, p.allowance(1500));
    p.sent(5000);
    EXPECT_EQ(0u, p.allowance(1500));
    EXPECT_GT(p.allowance(1500 + p.wait_ms(1500)), 0u);
    // A clock reading from before the start counts as the start.
    EXPECT_EQ(0u, p.allowance(0));

    RatePacer slow(1, 0); // one byte a second
    EXPECT_EQ(1u, slow.allowance(0));
    slow.sent(1);
    EXPECT_EQ(1000u, slow.wait_ms(0));
    EXPECT_EQ(1u, slow.allowance(1000));

    RatePacer unlimited(0, 0);
    EXPECT_GT(unlimited.allowance(0), 1u << 30);
    EXPECT_EQ(0u, unlimited.wait_ms(0));
}

namespace {

std::vector<std::uint8_t> drain(ScanSession &s, std::uint64_t now, std::size_t chunk)
{
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(chunk);
    for (int i = 0; i < 100000 && s.streaming(); ++i) {
        const std::size_t n = s.produce(buf.data(), buf.size(), now);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        now += s.wait_ms(now);
    }
    return out;
}

void feed_scan(ScanSession &s, std::uint32_t w, std::uint32_t h, std::uint32_t rate, std::uint64_t now)
{
    std::uint8_t b[kCommandSize];
    encode_scan_command({w, h, rate}, b);
    // In two pieces: a stream transport may split the block anywhere.
    s.receive(b, 5, now);
    s.receive(b + 5, sizeof b - 5, now);
}

} // namespace

TEST(ScanSession, AnswersScanWithHeaderThenChart)
{
    ScanSession s(0);
    EXPECT_FALSE(s.streaming());
    feed_scan(s, 20, 10, 0, 0);
    const std::vector<std::uint8_t> out = drain(s, 0, 7);
    ASSERT_EQ(kReplySize + 600, out.size());
    ScanReply r;
    ASSERT_TRUE(decode_reply(out.data(), out.size(), &r));
    EXPECT_EQ(kReplyOk, r.status);
    std::vector<std::uint8_t> chart(600);
    fill_chart(20, 10, 0, chart.data(), chart.size());
    EXPECT_EQ(chart, std::vector<std::uint8_t>(out.begin() + kReplySize, out.end()));
    EXPECT_EQ(1u, s.jobs_ended());

    // The next command starts the next job.
    feed_scan(s, 1, 1, 0, 0);
    EXPECT_EQ(kReplySize + 3, drain(s, 0, 64).size());
    EXPECT_EQ(2u, s.jobs_ended());
}

TEST(ScanSession, PacesImageToCommandRateOverDefault)
{
    ScanSession s(1000000);
    feed_scan(s, 100, 100, 3000, 0); // 30000 bytes at 3000 B/s: about 10 s
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t now = 0, bytes = 0;
    for (int i = 0; i < 100000 && s.streaming(); ++i) {
        bytes += s.produce(buf.data(), buf.size(), now);
        now += s.wait_ms(now);
    }
    EXPECT_EQ(kReplySize + 30000, bytes);
    EXPECT_GE(now, 9900u);
    EXPECT_LE(now, 10100u);
}

TEST(ScanSession, BadCommandGetsErrorReplyOnly)
{
    ScanSession s(0);
    std::uint8_t b[kCommandSize];
    encode_scan_command({0, 5, 0}, b);
    s.receive(b, sizeof b, 0);
    std::vector<std::uint8_t> out = drain(s, 0, 64);
    ScanReply r;
    ASSERT_TRUE(decode_reply(out.data(), out.size(), &r));
    EXPECT_EQ(kReplySize, out.size());
    EXPECT_EQ(kReplyBadSize, r.status);

    std::memcpy(b, "WHAT", 4);
    s.receive(b, sizeof b, 0);
    out = drain(s, 0, 64);
    ASSERT_TRUE(decode_reply(out.data(), out.size(), &r));
    EXPECT_EQ(kReplyBadCommand, r.status);
}

TEST(ScanSession, StopEndsStreamAndIgnoresOtherBlocksMeanwhile)
{
    ScanSession s(1000); // slow: 10-byte burst
    feed_scan(s, 100, 100, 0, 0);
    std::uint8_t buf[64];
    EXPECT_EQ(kReplySize + 10, s.produce(buf, sizeof buf, 0));
    feed_scan(s, 1, 1, 0, 0); // ignored while streaming
    std::uint8_t stop[kCommandSize];
    encode_stop_command(stop);
    s.receive(stop, sizeof stop, 0);
    EXPECT_FALSE(s.streaming());
    EXPECT_EQ(0u, s.produce(buf, sizeof buf, 5000));
    EXPECT_EQ(1u, s.jobs_ended());
    EXPECT_EQ(1u, s.jobs_stopped());
    s.receive(stop, sizeof stop, 0); // STOP while idle changes nothing
    EXPECT_EQ(1u, s.jobs_stopped());
}

// ---- the extended command set: INFO, SCNX, the feeder, busy, vanishing ----

namespace {

std::vector<std::uint8_t> info_block()
{
    std::vector<std::uint8_t> b(kCommandSize);
    encode_info_command(b.data());
    return b;
}

std::vector<std::uint8_t> scnx_block(const ExtendedScan &cmd)
{
    std::vector<std::uint8_t> b(kExtendedCommandSize);
    encode_extended_scan(cmd, b.data());
    return b;
}

ExtendedScan window_scan(std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y, std::uint32_t dpi,
                         ScanMode mode = ScanMode::Color, ScanSource source = ScanSource::Flatbed)
{
    ExtendedScan c;
    c.window = {w, h, x, y, dpi, mode};
    c.source = source;
    return c;
}

// Feeds the block in pieces of one, three and five bytes and drains the answer.
std::vector<std::uint8_t> answer(ScanSession &s, const std::vector<std::uint8_t> &block)
{
    for (std::size_t at = 0, step = 1; at < block.size(); at += step, step = step % 5 + 2)
        s.receive(block.data() + at, std::min(step, block.size() - at), 0);
    return drain(s, 0, 4096);
}

std::uint32_t reply_status(const std::vector<std::uint8_t> &out)
{
    ScanReply r;
    return decode_reply(out.data(), out.size(), &r) ? r.status : 0xffffffffu;
}

} // namespace

TEST(ScanWindow, GlassAtEachResolution)
{
    struct Case {
        std::uint32_t dpi, width, height;
    } cases[] = {{75, 638, 877}, {150, 1275, 1754}, {300, 2550, 3508}, {600, 5100, 7016}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.width, glass_pixels(kGlassWidthUm, c.dpi)) << c.dpi;
        EXPECT_EQ(c.height, glass_pixels(kGlassHeightUm, c.dpi)) << c.dpi;
        EXPECT_TRUE(window_fits({c.width, c.height, 0, 0, c.dpi, ScanMode::Color})) << c.dpi;
        EXPECT_FALSE(window_fits({c.width, c.height, 1, 0, c.dpi, ScanMode::Color})) << c.dpi;
        EXPECT_FALSE(window_fits({1, 1, 0, c.height, c.dpi, ScanMode::Gray})) << c.dpi;
    }
    // An A4 page at 300 dpi fits.
    EXPECT_TRUE(window_fits({2480, 3508, 0, 0, 300, ScanMode::Color}));
    // Offsets near the 32-bit limit do not wrap round into the glass.
    EXPECT_FALSE(window_fits({10, 10, 0xfffffff8u, 0, 300, ScanMode::Color}));
}

TEST(ScanSession, CommandsAndReplies)
{
    // One fresh session per row; what the reply starts with and its status.
    struct Case {
        const char *what;
        std::vector<std::uint8_t> block;
        std::uint32_t status;       // of the IMAG header
        std::uint64_t image_bytes;  // after the header
    } cases[] = {
        {"colour window", scnx_block(window_scan(40, 20, 100, 200, 300)), kReplyOk, 40 * 20 * 3},
        {"grey window", scnx_block(window_scan(40, 20, 0, 0, 75, ScanMode::Gray)), kReplyOk, 40 * 20},
        {"whole glass at 75 dpi", scnx_block(window_scan(638, 877, 0, 0, 75, ScanMode::Gray)), kReplyOk,
         638 * 877},
        {"window past the right edge", scnx_block(window_scan(40, 20, 2511, 0, 300)), kReplyBadSize, 0},
        {"window past the bottom", scnx_block(window_scan(40, 20, 0, 3489, 300)), kReplyBadSize, 0},
        {"empty window", scnx_block(window_scan(0, 20, 0, 0, 300)), kReplyBadSize, 0},
        {"resolution not offered", scnx_block(window_scan(40, 20, 0, 0, 200)), kReplyBadCommand, 0},
        {"feeder without feeder", scnx_block(window_scan(40, 20, 0, 0, 300, ScanMode::Color, ScanSource::Feeder)),
         kReplyNoDocuments, 0},
    };
    for (const Case &c : cases) {
        ScanSession s(0);
        const std::vector<std::uint8_t> out = answer(s, c.block);
        EXPECT_EQ(c.status, reply_status(out)) << c.what;
        EXPECT_EQ(kReplySize + c.image_bytes, out.size()) << c.what;
            }

    // Bad mode, source or reserved bytes: unknown command.
    for (std::size_t at : {26u, 27u, 28u}) {
        std::vector<std::uint8_t> b = scnx_block(window_scan(4, 4, 0, 0, 300));
        b[at] = 2;
        ScanSession s(0);
        EXPECT_EQ(kReplyBadCommand, reply_status(answer(s, b))) << "byte " << at;
    }
}

TEST(ScanSession, WindowPixelsAreTheGlassAtTheirPosition)
{
    struct Case {
        const char *what;
        ExtendedScan cmd;
    } cases[] = {
        {"colour at 300 dpi, offset", window_scan(37, 11, 1200, 1700, 300)},
        {"grey at 150 dpi", window_scan(29, 13, 600, 400, 150, ScanMode::Gray)},
        {"colour at 600 dpi, far corner", window_scan(17, 9, 5083, 7007, 600)},
    };
    for (const Case &c : cases) {
        ScanSession s(0);
        const std::vector<std::uint8_t> out = answer(s, scnx_block(c.cmd));
        const ScanWindow &w = c.cmd.window;
        const std::uint32_t bpp = bytes_per_pixel(w.mode);
        ASSERT_EQ(kReplySize + window_bytes(w), out.size()) << c.what;
        const std::uint32_t step = 600 / w.dpi;
        for (std::uint32_t y = 0; y < w.height; ++y)
            for (std::uint32_t x = 0; x < w.width; ++x) {
                const Rgb g = glass_pixel((x + w.x) * step, (y + w.y) * step);
                const std::uint8_t *p = out.data() + kReplySize + (std::size_t(y) * w.width + x) * bpp;
                if (bpp == 1)
                    ASSERT_EQ(gray_of(g), p[0]) << c.what << " at " << x << "," << y;
                else
                    ASSERT_TRUE(p[0] == g.r && p[1] == g.g && p[2] == g.b) << c.what << " at " << x << "," << y;
            }
    }
    // The same glass spot through two windows: a window is a crop of the glass.
    ScanSession s(0);
    const std::vector<std::uint8_t> big = answer(s, scnx_block(window_scan(100, 100, 0, 0, 75)));
    const std::vector<std::uint8_t> small = answer(s, scnx_block(window_scan(10, 10, 50, 60, 75)));
    for (std::uint32_t y = 0; y < 10; ++y)
        EXPECT_EQ(0, std::memcmp(big.data() + kReplySize + ((60 + y) * 100 + 50) * 3,
                                 small.data() + kReplySize + y * 10 * 3, 30))
            << "row " << y;
    EXPECT_EQ(255, gray_of({255, 255, 255}));
    EXPECT_EQ(0, gray_of({0, 0, 0}));
    EXPECT_EQ(76, gray_of({255, 0, 0}));
}

TEST(ScanSession, InfoReportsCapsAndFeederPages)
{
    auto scanner = std::make_shared<ScannerState>(FeederConfig{true, 2, 0});
    ScanSession s(SessionConfig{0, scanner});
    std::vector<std::uint8_t> out = answer(s, info_block());
    ScannerCaps caps;
    ASSERT_EQ(kCapsSize, out.size());
    ASSERT_TRUE(decode_caps(out.data(), out.size(), &caps));
    EXPECT_EQ(kCapsFeeder | kCapsGray, caps.flags);
    EXPECT_EQ(215900u, caps.glass_width_um);
    EXPECT_EQ(297000u, caps.glass_height_um);
    EXPECT_EQ(2u, caps.pages_left);
    EXPECT_EQ(600u, caps.highest_dpi);
    EXPECT_EQ(75u, caps.lowest_dpi);

    // Each feeder scan takes a page; the empty feeder says so, the flatbed still works.
    const ExtendedScan feed = window_scan(8, 8, 0, 0, 75, ScanMode::Gray, ScanSource::Feeder);
    EXPECT_EQ(kReplyOk, reply_status(answer(s, scnx_block(feed))));
    EXPECT_EQ(kReplyOk, reply_status(answer(s, scnx_block(feed))));
    EXPECT_EQ(kReplyNoDocuments, reply_status(answer(s, scnx_block(feed))));
    EXPECT_EQ(kReplyOk, reply_status(answer(s, scnx_block(window_scan(8, 8, 0, 0, 75)))));
    out = answer(s, info_block());
    ASSERT_TRUE(decode_caps(out.data(), out.size(), &caps));
    EXPECT_EQ(0u, caps.pages_left);

    // Without a feeder: flag clear, no pages.
    ScanSession plain(0);
    out = answer(plain, info_block());
    ASSERT_TRUE(decode_caps(out.data(), out.size(), &caps));
    EXPECT_EQ(kCapsGray, caps.flags);
    EXPECT_EQ(0u, caps.pages_left);
}

TEST(ScanSession, JammedPageStaysStuck)
{
    auto scanner = std::make_shared<ScannerState>(FeederConfig{true, 5, 2});
    ScanSession s(SessionConfig{0, scanner});
    const ExtendedScan feed = window_scan(8, 8, 0, 0, 75, ScanMode::Color, ScanSource::Feeder);
    EXPECT_EQ(kReplyOk, reply_status(answer(s, scnx_block(feed))));
    EXPECT_EQ(kReplyJam, reply_status(answer(s, scnx_block(feed))));
    EXPECT_EQ(kReplyJam, reply_status(answer(s, scnx_block(feed))));
    EXPECT_EQ(1u, scanner->pages_fed());
    EXPECT_EQ(4u, scanner->pages_left());
}

TEST(ScanSession, SecondSessionOfABusyScannerIsRefused)
{
    auto scanner = std::make_shared<ScannerState>();
    ScanSession first(SessionConfig{1000, scanner}); // slow: stays streaming
    const std::vector<std::uint8_t> job = scnx_block(window_scan(100, 100, 0, 0, 300));
    first.receive(job.data(), job.size(), 0);
    std::uint8_t buf[64];
    EXPECT_EQ(kReplySize + 10, first.produce(buf, sizeof buf, 0));
    {
        ScanSession second(SessionConfig{0, scanner});
        EXPECT_EQ(kReplyBusy, reply_status(answer(second, job)));
        EXPECT_EQ(kCapsSize, answer(second, info_block()).size()) << "INFO is answered while busy";
    }
    // A STOP frees the scanner; a session that goes away mid-job does too.
    std::uint8_t stop[kCommandSize];
    encode_stop_command(stop);
    first.receive(stop, sizeof stop, 0);
    EXPECT_TRUE(first.finished());
    {
        ScanSession third(SessionConfig{1000, scanner});
        third.receive(job.data(), job.size(), 0);
        EXPECT_EQ(kReplySize, third.produce(buf, kReplySize, 0));
        EXPECT_EQ(kReplyOk, reply_status(std::vector<std::uint8_t>(buf, buf + kReplySize)));
    }
    ScanSession fourth(SessionConfig{0, scanner});
    EXPECT_EQ(kReplyOk, reply_status(answer(fourth, job)));
}

TEST(ScanSession, EveryExchangeFinishesTheSessionButAnIdleStop)
{
    struct Case {
        const char *what;
        std::vector<std::uint8_t> block;
        bool finished;
    } cases[] = {
        {"INFO", info_block(), true},
        {"SCNX", scnx_block(window_scan(4, 4, 0, 0, 300)), true},
        {"refused SCNX", scnx_block(window_scan(4, 4, 0, 0, 301)), true},
        {"SCAN", [] { std::vector<std::uint8_t> b(kCommandSize); encode_scan_command({4, 4, 0}, b.data()); return b; }(),
         true},
        {"unknown block", std::vector<std::uint8_t>{'W', 'H', 'A', 'T', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"STOP without a job", [] { std::vector<std::uint8_t> b(kCommandSize); encode_stop_command(b.data()); return b; }(),
         false},
    };
    for (const Case &c : cases) {
        ScanSession s(0);
        answer(s, c.block);
        EXPECT_EQ(c.finished, s.finished()) << c.what;
    }
}

TEST(ScanSession, VanishesAfterTheGivenImageBytes)
{
    struct Case {
        std::uint64_t after;
        std::size_t want; // bytes out, header included
        bool vanished;
    } cases[] = {{0, kReplySize, true}, {100, kReplySize + 100, true}, {299, kReplySize + 299, true},
                 {300, kReplySize + 300, false}, {1000, kReplySize + 300, false}};
    for (const Case &c : cases) {
        SessionConfig config;
        config.vanish_after = c.after;
        auto scanner = std::make_shared<ScannerState>();
        config.scanner = scanner;
        ScanSession s(config);
        const std::vector<std::uint8_t> out = answer(s, scnx_block(window_scan(10, 10, 0, 0, 300)));
        EXPECT_EQ(c.want, out.size()) << c.after;
        EXPECT_EQ(c.vanished, s.vanished()) << c.after;
        EXPECT_FALSE(s.streaming()) << c.after;
        // The scanner is free again either way.
        ScanSession other(SessionConfig{0, scanner});
        EXPECT_EQ(kReplyOk, reply_status(answer(other, scnx_block(window_scan(1, 1, 0, 0, 300))))) << c.after;
    }
}

TEST(ImageStream, SameBytesAsTheChartFunctionsFromAnyOffset)
{
    struct Case {
        const char *what;
        ImageStream stream;
        std::vector<std::uint8_t> want;
    };
    const auto chart = [](std::uint32_t w, std::uint32_t h) {
        std::vector<std::uint8_t> b(std::size_t(w) * h * 3);
        fill_chart(w, h, 0, b.data(), b.size());
        return b;
    };
    const auto glass = [](const ScanWindow &w) {
        std::vector<std::uint8_t> b(window_bytes(w));
        fill_window(w, 0, b.data(), b.size());
        return b;
    };
    // Windows across the band boundaries of the glass (rows 3508 and 5262 at
    // 600 dpi: 1754 at 300 dpi, 1315.5 at 150 dpi).
    const ScanWindow across{41, 60, 2500, 1740, 300, ScanMode::Color};
    const ScanWindow grey_across{23, 40, 100, 1300, 150, ScanMode::Gray};
    Case cases[] = {
        {"chart", ImageStream::chart(37, 11), chart(37, 11)},
        {"one-pixel chart", ImageStream::chart(1, 1), chart(1, 1)},
        {"colour window", ImageStream::window(across), glass(across)},
        {"grey window", ImageStream::window(grey_across), glass(grey_across)},
    };
    ASSERT_TRUE(window_fits(across) && window_fits(grey_across));
    for (Case &c : cases) {
        ASSERT_EQ(c.want.size(), c.stream.total()) << c.what;
        std::vector<std::uint8_t> got(c.want.size() + 4, 0xAA);
        // Odd pieces that split pixels and rows anywhere, and a last one past the end.
        for (std::size_t at = 0, step = 1; at < got.size(); at += step, step = step % 97 + 5)
            c.stream.fill(at, got.data() + at, std::min(step, got.size() - at));
        EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), got.begin())) << c.what;
        EXPECT_EQ(std::vector<std::uint8_t>(4, 0), std::vector<std::uint8_t>(got.end() - 4, got.end())) << c.what;
    }
}
