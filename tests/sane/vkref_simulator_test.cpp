// The back-end's command blocks read by the simulated scanner, and the
// simulated scanner's records read by the back-end: each side's encoder is
// checked by the other side's decoder (sim/scan), not by bytes written
// down from the same reading of the layout. The layout itself is pinned by
// VkrefProtocol in vkref_unit_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/scan/scan_command.h"
#include "sim/scan/scan_reply.h"
#include "sim/scan/scan_session.h"
#include "sim/scan/scan_window.h"
#include "sim/scan/scanner_caps.h"
#include "sim/scan/scanner_state.h"

extern "C" {
#include "backend/options.h"
#include "backend/scan_protocol.h"
}

namespace vk::simscan {

// gtest's name for a verdict.
void PrintTo(ExtendedKind kind, std::ostream *out)
{
    *out << (kind == ExtendedKind::Scan ? "Scan" : kind == ExtendedKind::BadSize ? "BadSize" : "BadCommand");
}

} // namespace vk::simscan

namespace {

using vk::simscan::ExtendedKind;
using vk::simscan::ExtendedScan;

std::string describe(const vkref_scan_request &r)
{
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x_offset) + "+" +
           std::to_string(r.y_offset) + " at " + std::to_string(r.dpi) + " dpi, mode " + std::to_string(r.mode) +
           ", source " + std::to_string(r.source);
}

// The simulator's verdict on the back-end's block for req, and what it read.
ExtendedKind simulator_reads(const vkref_scan_request &req, ExtendedScan *got)
{
    std::uint8_t block[VKREF_SCNX_SIZE];
    vkref_encode_scan(&req, block);
    EXPECT_EQ(vk::simscan::kExtendedCommandSize, sizeof block);
    EXPECT_EQ(0, std::memcmp(block, "SCNX", 4)) << describe(req);
    return vk::simscan::decode_extended_scan(block, got);
}

TEST(VkrefToSimulator, ScanWindowsAreReadAsSent)
{
    struct Case {
        vkref_scan_request req; // width, height, x, y, dpi, mode, source
        ExtendedKind kind;
    };
    const std::uint8_t C = VKREF_MODE_COLOR, G = VKREF_MODE_GRAY, F = VKREF_SOURCE_FLATBED, A = VKREF_SOURCE_FEEDER;
    const Case cases[] = {
        // The whole glass at every resolution, in both modes and from both sources.
        {{638, 877, 0, 0, 75, C, F}, ExtendedKind::Scan},
        {{1275, 1754, 0, 0, 150, G, F}, ExtendedKind::Scan},
        {{2550, 3508, 0, 0, 300, C, A}, ExtendedKind::Scan},
        {{5100, 7016, 0, 0, 600, G, A}, ExtendedKind::Scan},
        // One pixel at each corner of the glass.
        {{1, 1, 0, 0, 600, C, F}, ExtendedKind::Scan},
        {{1, 1, 5099, 0, 600, G, F}, ExtendedKind::Scan},
        {{1, 1, 0, 7015, 600, C, A}, ExtendedKind::Scan},
        {{1, 1, 637, 876, 75, G, A}, ExtendedKind::Scan},
        // Every field a different value, each byte of it distinct.
        {{0x0102, 0x0304, 0x0506, 0x0708, 600, G, A}, ExtendedKind::Scan},
        // One pixel past the right and the bottom edge.
        {{2, 1, 5099, 0, 600, C, F}, ExtendedKind::BadSize},
        {{1, 2, 0, 7015, 600, C, F}, ExtendedKind::BadSize},
        // Values a field of 16 bits would cut to a window on the glass.
        {{0x10001, 1, 0, 0, 75, C, F}, ExtendedKind::BadSize},
        {{1, 0x10001, 0, 0, 75, C, F}, ExtendedKind::BadSize},
        {{1, 1, 0x10000, 0, 75, C, F}, ExtendedKind::BadSize},
        {{1, 1, 0, 0x10000, 75, C, F}, ExtendedKind::BadSize},
        {{1, 1, 0, 0, 75 + 0x100, C, F}, ExtendedKind::BadCommand},
        // What the scanners do not offer.
        {{1, 1, 0, 0, 200, C, F}, ExtendedKind::BadCommand},
        {{1, 1, 0, 0, 1200, C, F}, ExtendedKind::BadCommand},
        {{1, 1, 0, 0, 75, 2, F}, ExtendedKind::BadCommand},
        {{1, 1, 0, 0, 75, C, 2}, ExtendedKind::BadCommand},
    };
    for (const Case &c : cases) {
        ExtendedScan got;
        ASSERT_EQ(c.kind, simulator_reads(c.req, &got)) << describe(c.req);
        if (c.kind != ExtendedKind::Scan)
            continue;
        EXPECT_EQ(c.req.width, got.window.width) << describe(c.req);
        EXPECT_EQ(c.req.height, got.window.height) << describe(c.req);
        EXPECT_EQ(c.req.x_offset, got.window.x) << describe(c.req);
        EXPECT_EQ(c.req.y_offset, got.window.y) << describe(c.req);
        EXPECT_EQ(c.req.dpi, got.window.dpi) << describe(c.req);
        EXPECT_EQ(c.req.mode, static_cast<std::uint8_t>(got.window.mode)) << describe(c.req);
        EXPECT_EQ(c.req.source, static_cast<std::uint8_t>(got.source)) << describe(c.req);
        EXPECT_EQ(0u, got.rate) << describe(c.req) << ": the scanner's own rate";
    }
}

// The capabilities the back-end reads from the simulator's CAPS record.
vkref_caps backend_caps(const vk::simscan::ScannerCaps &caps)
{
    std::uint8_t record[vk::simscan::kCapsSize];
    vk::simscan::encode_caps(caps, record);
    vkref_caps c{};
    EXPECT_TRUE(vkref_decode_caps(record, sizeof record, &c));
    return c;
}

TEST(VkrefToSimulator, WindowsFromTheOptionsFitTheSimulatedGlassAndFrame)
{
    // Corners in mm over the glass the simulator reports, every resolution
    // and mode: the simulator takes the window and streams exactly the
    // frame the back-end announces.
    const vkref_caps caps = backend_caps(vk::simscan::ScannerState().caps());
    struct Corners {
        double tl_x, tl_y, br_x, br_y;
    };
    const Corners windows[] = {
        {0, 0, 215.9, 297},        // the whole glass
        {0, 0, 500, 500},          // past it: clamped
        {215.9, 297, 215.9, 297},  // empty, at the far corner
        {0, 0, 0, 0},              // empty, at the near corner
        {25.4, 50.8, 50.8, 76.2},  // an inch square
        {100.1, 0.3, 215.8, 296.9}, // edges between pixels
    };
    for (const Corners &w : windows)
        for (SANE_Int dpi : {75, 150, 300, 600})
            for (int mode : {VKREF_MODE_COLOR, VKREF_MODE_GRAY}) {
                vkref_options o;
                vkref_options_init(&o, &caps);
                o.value[VKREF_OPT_TL_X] = SANE_FIX(w.tl_x);
                o.value[VKREF_OPT_TL_Y] = SANE_FIX(w.tl_y);
                o.value[VKREF_OPT_BR_X] = SANE_FIX(w.br_x);
                o.value[VKREF_OPT_BR_Y] = SANE_FIX(w.br_y);
                o.value[VKREF_OPT_RESOLUTION] = dpi;
                o.mode = mode;
                vkref_scan_request req;
                vkref_options_window(&o, &caps, &req);
                ExtendedScan got;
                ASSERT_EQ(ExtendedKind::Scan, simulator_reads(req, &got)) << describe(req);
                SANE_Parameters p;
                vkref_window_parameters(&req, &p);
                EXPECT_EQ(static_cast<std::uint64_t>(p.bytes_per_line) * static_cast<std::uint64_t>(p.lines),
                          vk::simscan::window_bytes(got.window))
                    << describe(req);
            }
}

TEST(SimulatorToVkref, CapsRecordsAreReadAsSent)
{
    using vk::simscan::kCapsFeeder;
    using vk::simscan::kCapsGray;
    struct Case {
        vk::simscan::ScannerCaps caps; // flags, glass width and height (um), pages, highest and lowest dpi
        bool taken;
    };
    const Case cases[] = {
        {vk::simscan::ScannerState().caps(), true},
        {vk::simscan::ScannerState({true, 7, 0}).caps(), true},
        {{kCapsFeeder, 215900, 297000, 0xffffffffu, 600, 75}, true},
        {{0, 1000, 1000000, 0, 4800, 4800}, true},
        {{kCapsGray | kCapsFeeder, 0x010203, 0x040506, 0x0708090a, 0x0b0c, 0x0d}, true},
        // What the back-end refuses: a glass or resolutions it cannot work with.
        {{kCapsGray, 999, 297000, 0, 600, 75}, false},
        {{kCapsGray, 215900, 1000001, 0, 600, 75}, false},
        {{kCapsGray, 215900, 297000, 0, 600, 0}, false},
        {{kCapsGray, 215900, 297000, 0, 75, 600}, false},
        {{kCapsGray, 215900, 297000, 0, 9600, 75}, false},
    };
    for (const Case &c : cases) {
        const std::string what = "flags " + std::to_string(c.caps.flags) + ", glass " +
                                 std::to_string(c.caps.glass_width_um) + "x" + std::to_string(c.caps.glass_height_um) +
                                 ", dpi " + std::to_string(c.caps.lowest_dpi) + "-" +
                                 std::to_string(c.caps.highest_dpi);
        std::uint8_t record[vk::simscan::kCapsSize];
        vk::simscan::encode_caps(c.caps, record);
        vkref_caps got{};
        ASSERT_EQ(c.taken, vkref_decode_caps(record, sizeof record, &got)) << what;
        if (!c.taken)
            continue;
        EXPECT_EQ((c.caps.flags & kCapsFeeder) != 0, got.has_feeder) << what;
        EXPECT_EQ((c.caps.flags & kCapsGray) != 0, got.has_gray) << what;
        EXPECT_EQ(c.caps.glass_width_um, got.glass_width_um) << what;
        EXPECT_EQ(c.caps.glass_height_um, got.glass_height_um) << what;
        EXPECT_EQ(c.caps.pages_left, got.pages_left) << what;
        EXPECT_EQ(c.caps.highest_dpi, got.max_dpi) << what;
        EXPECT_EQ(c.caps.lowest_dpi, got.min_dpi) << what;
    }
}

TEST(SimulatorToVkref, ImageHeadersAreReadAsSent)
{
    // Each status the simulator sends means to the back-end what it means
    // to the simulator.
    const std::pair<std::uint32_t, std::uint32_t> statuses[] = {
        {vk::simscan::kReplyOk, VKREF_REPLY_OK},
        {vk::simscan::kReplyBadCommand, VKREF_REPLY_BAD_COMMAND},
        {vk::simscan::kReplyBadSize, VKREF_REPLY_BAD_SIZE},
        {vk::simscan::kReplyNoDocuments, VKREF_REPLY_NO_DOCS},
        {vk::simscan::kReplyJam, VKREF_REPLY_JAMMED},
        {vk::simscan::kReplyBusy, VKREF_REPLY_BUSY},
        {0x01020304u, 0x01020304u}, // one neither knows is passed on
    };
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {0, 0}, {1, 1}, {16384, 16384}, {5100, 7016}, {0x01020304u, 0x05060708u}, {0xffffffffu, 0xfffffffeu}};
    for (const auto &[sim_status, vkref_status] : statuses)
        for (const auto &[width, height] : sizes) {
            std::uint8_t head[vk::simscan::kReplySize];
            vk::simscan::encode_reply({sim_status, width, height}, head);
            vkref_image_header got{};
            const std::string what =
                "status " + std::to_string(sim_status) + ", " + std::to_string(width) + "x" + std::to_string(height);
            ASSERT_TRUE(vkref_decode_image_header(head, sizeof head, &got)) << what;
            EXPECT_EQ(vkref_status, got.status) << what;
            EXPECT_EQ(width, got.width) << what;
            EXPECT_EQ(height, got.height) << what;
        }
}

// One simulated scanner's session fed the back-end's blocks, its answer
// collected to the end of the job.
class SimulatedSession {
public:
    explicit SimulatedSession(std::shared_ptr<vk::simscan::ScannerState> scanner = nullptr)
        : session_(vk::simscan::SessionConfig{0, std::move(scanner)})
    {
    }

    std::vector<std::uint8_t> answer(const std::uint8_t *block, std::size_t len, std::size_t limit = 1u << 20)
    {
        session_.receive(block, len, 0);
        std::vector<std::uint8_t> out;
        std::uint8_t chunk[65536];
        // Bounded by limit: past it the rest of the job is left unread.
        while (session_.streaming() && out.size() <= limit) {
            const std::size_t n = session_.produce(chunk, sizeof chunk, 0);
            if (n == 0)
                break;
            out.insert(out.end(), chunk, chunk + n);
        }
        return out;
    }

    bool streaming() const { return session_.streaming(); }

private:
    vk::simscan::ScanSession session_;
};

TEST(VkrefWithSimulatedSession, InfoIsAnsweredWithCapsTheBackEndTakes)
{
    auto scanner = std::make_shared<vk::simscan::ScannerState>(vk::simscan::FeederConfig{true, 3, 0});
    std::uint8_t info[VKREF_INFO_SIZE];
    vkref_encode_info(info);
    SimulatedSession s(scanner);
    const std::vector<std::uint8_t> reply = s.answer(info, sizeof info);
    vkref_caps caps{};
    ASSERT_TRUE(vkref_decode_caps(reply.data(), reply.size(), &caps)) << reply.size() << " bytes";
    EXPECT_TRUE(caps.has_feeder);
    EXPECT_TRUE(caps.has_gray);
    EXPECT_EQ(3u, caps.pages_left);
    EXPECT_EQ(vk::simscan::kGlassWidthUm, caps.glass_width_um);
    EXPECT_EQ(vk::simscan::kGlassHeightUm, caps.glass_height_um);
    EXPECT_EQ(vk::simscan::kHighestDpi, caps.max_dpi);
    EXPECT_EQ(vk::simscan::kLowestDpi, caps.min_dpi);
}

TEST(VkrefWithSimulatedSession, ScansStreamTheFrameTheBackEndAnnounces)
{
    struct Case {
        const char *what;
        vkref_scan_request req;
        vk::simscan::FeederConfig feeder;
        std::uint32_t status;
    };
    const std::uint8_t C = VKREF_MODE_COLOR, G = VKREF_MODE_GRAY, F = VKREF_SOURCE_FLATBED, A = VKREF_SOURCE_FEEDER;
    const Case cases[] = {
        {"colour from the flatbed", {64, 48, 10, 20, 75, C, F}, {}, VKREF_REPLY_OK},
        {"grey from the feeder", {33, 17, 0, 0, 600, G, A}, {true, 1, 0}, VKREF_REPLY_OK},
        {"an empty feeder", {8, 8, 0, 0, 150, G, A}, {true, 0, 0}, VKREF_REPLY_NO_DOCS},
        {"a jammed page", {8, 8, 0, 0, 150, C, A}, {true, 2, 1}, VKREF_REPLY_JAMMED},
        {"a window past the glass", {639, 1, 0, 0, 75, C, F}, {}, VKREF_REPLY_BAD_SIZE},
        {"a resolution not offered", {8, 8, 0, 0, 200, C, F}, {}, VKREF_REPLY_BAD_COMMAND},
    };
    for (const Case &c : cases) {
        SimulatedSession s(std::make_shared<vk::simscan::ScannerState>(c.feeder));
        std::uint8_t block[VKREF_SCNX_SIZE];
        vkref_encode_scan(&c.req, block);
        const std::vector<std::uint8_t> reply = s.answer(block, sizeof block);
        ASSERT_GE(reply.size(), VKREF_IMAG_SIZE) << c.what;
        vkref_image_header head{};
        ASSERT_TRUE(vkref_decode_image_header(reply.data(), VKREF_IMAG_SIZE, &head)) << c.what;
        EXPECT_EQ(c.status, head.status) << c.what;
        if (c.status != VKREF_REPLY_BAD_SIZE && c.status != VKREF_REPLY_BAD_COMMAND) {
            // A block the simulator took is echoed; a refused one is not read.
            EXPECT_EQ(c.req.width, head.width) << c.what;
            EXPECT_EQ(c.req.height, head.height) << c.what;
        }
        SANE_Parameters p;
        vkref_window_parameters(&c.req, &p);
        const std::size_t frame =
            c.status == VKREF_REPLY_OK ? static_cast<std::size_t>(p.bytes_per_line) * static_cast<std::size_t>(p.lines) : 0;
        EXPECT_EQ(VKREF_IMAG_SIZE + frame, reply.size()) << c.what;
    }
}

TEST(VkrefWithSimulatedSession, StopEndsTheJob)
{
    SimulatedSession s;
    const vkref_scan_request req{600, 800, 0, 0, 75, VKREF_MODE_COLOR, VKREF_SOURCE_FLATBED};
    std::uint8_t block[VKREF_SCNX_SIZE];
    vkref_encode_scan(&req, block);
    const std::vector<std::uint8_t> first = s.answer(block, sizeof block, 0); // one chunk, then stop reading
    ASSERT_GE(first.size(), VKREF_IMAG_SIZE);
    ASSERT_TRUE(s.streaming());
    std::uint8_t stop[VKREF_STOP_SIZE];
    vkref_encode_stop(stop);
    EXPECT_EQ(vk::simscan::CommandKind::Stop, vk::simscan::decode_command(stop, sizeof stop, nullptr));
    EXPECT_TRUE(s.answer(stop, sizeof stop).empty());
    EXPECT_FALSE(s.streaming());
}

} // namespace
