// The simulator's command set, chart and pacing, as both sides use them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rate_pacer.h"
#include "scan_command.h"
#include "scan_reply.h"
#include "scan_session.h"
#include "test_chart.h"

using namespace simscan;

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
