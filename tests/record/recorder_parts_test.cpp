// The recorder's pieces that do no I/O: the died line of its crash handler,
// the header lines a streaming session needs as the recorder learns, the
// writer's hex, and its continuous zstd stream as the session reader takes
// it (cut at a flush: a cut session; cut inside a block: refused).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

// For ZSTD_frameHeaderSize, which the shared library exports too.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>
#include <random>
#include <vector>

#include "record/recorder/died_line.h"
#include "record/recorder/header_changes.h"
#include "record/session/compressed_text.h"
#include "record/session/hex.h"
#include "record/recorder/stream_packer.h"

using vk::session::Session;

TEST(DiedLine, PlainAndAsOneRawZstdFrame)
{
    unsigned char out[64];
    std::size_t n = vk::recorder::died_record(SIGBUS, false, out, sizeof out);
    EXPECT_EQ("died SIGBUS\n", std::string(reinterpret_cast<char *>(out), n));
    n = vk::recorder::died_record(SIGSEGV, true, out, sizeof out);
    const std::string line = "died SIGSEGV\n";
    ASSERT_EQ(9 + line.size(), n);
    // magic, single-segment header with its content size, last raw block
    const unsigned char head[] = {0x28, 0xb5, 0x2f, 0xfd, 0x20, 13, 1 | 13 << 3, 0, 0};
    EXPECT_EQ(0, std::memcmp(head, out, sizeof head));
    EXPECT_EQ(line, std::string(reinterpret_cast<char *>(out) + 9, line.size()));
    EXPECT_EQ(0u, vk::recorder::died_record(SIGTERM, false, out, sizeof out)) << "not a caught signal";
    EXPECT_EQ(0u, vk::recorder::died_record(SIGSEGV, true, out, 12)) << "does not fit";
}

TEST(HeaderChanges, WritesWhatIsNewOrChanged)
{
    Session now, written;
    EXPECT_EQ("", vk::recorder::header_changes(now, &written));

    now.host_address = 0x01004d0a; // 10.77.0.1
    now.scanners.push_back({0x02004d0a, {}});
    EXPECT_EQ("net host 10.77.0.1/24\nnet scanner 10.77.0.2\n", vk::recorder::header_changes(now, &written));
    EXPECT_EQ("", vk::recorder::header_changes(now, &written)) << "nothing changed";

    now.scanners[0].discovery_reply = {0xab, 0xcd};
    now.scanners.push_back({0x03004d0a, {}});
    EXPECT_EQ("net scanner 10.77.0.2 abcd\nnet scanner 10.77.0.3\n", vk::recorder::header_changes(now, &written));

    vk::session::UsbDevice u;
    u.device = "001/002";
    u.vendor = 0x3322;
    u.product = 0x0a10;
    now.usb.push_back(u);
    EXPECT_EQ("usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n",
              vk::recorder::header_changes(now, &written));
    now.usb[0].serial = "SN 1 ";
    EXPECT_EQ("usb serial 001/002 SN 1\\x20\n", vk::recorder::header_changes(now, &written)) << "only the serial";
    now.usb[0].packet_size = 64;
    now.usb[0].device_id = "MFG:QM;";
    EXPECT_EQ("usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=64\nusb device-id 001/002 MFG:QM;\n",
              vk::recorder::header_changes(now, &written));
    EXPECT_EQ("", vk::recorder::header_changes(now, &written));
}

TEST(HexAppend, EveryByteAndEveryTailLength)
{
    std::vector<std::uint8_t> bytes(256 + 40);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 296u}) {
        std::string expected = "x";
        char pair[3];
        for (std::size_t i = 0; i < len; ++i) {
            std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
            expected += pair;
        }
        std::string out = "x";
        vk::session::append_hex(&out, bytes.data(), len);
        EXPECT_EQ(expected, out) << len << " bytes";
    }
}

namespace {

// What the session reader makes of a file: its text, or its error.
struct Read {
    std::string text, error;
};

Read read_back(const std::string &file)
{
    vk::session::Decompressor d(vk::session::Compression::Zstd);
    Read r;
    // In small pieces, as a file read comes: a block's parts in separate calls.
    for (std::size_t at = 0; at < file.size(); at += 1000)
        if (!d.feed(std::string_view(file).substr(at, 1000), &r.text))
            break;
    if (!d.finish())
        r.error = d.error();
    return r;
}

// What libzstd's decoder gives for the whole file when it is called only
// while input is left (as zstd's own tool does up to the end of the file),
// and whether it ended at a frame's end.
struct Plain {
    std::string text;
    bool whole_frames = false;
};

Plain libzstd_decode(const std::string &file)
{
    ZSTD_DCtx *d = ZSTD_createDCtx();
    ZSTD_inBuffer in{file.data(), file.size(), 0};
    std::string out(ZSTD_DStreamOutSize(), '\0');
    Plain p;
    std::size_t r = 1;
    while (in.pos < in.size) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        r = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(r))
            break;
        p.text.append(out.data(), o.pos);
    }
    ZSTD_freeDCtx(d);
    p.whole_frames = r == 0;
    return p;
}

// Session-like text in pieces: each piece one row of a picture (the same
// random row every time) cut into packet lines, as a USB scan's text comes
// to the writer at one flush each; where each flush left the file, and the
// size the pieces would have as frames of their own.
struct Streamed {
    std::string file, text;
    std::vector<std::size_t> flushed_at, text_at;
    std::size_t as_frames = 0;
};

Streamed stream_pieces(int pieces, bool end, int rows_a_piece = 1)
{
    Streamed s;
    vk::recorder::StreamPacker packer([&](const void *data, std::size_t len) {
        s.file.append(static_cast<const char *>(data), len);
        return true;
    });
    std::string error;
    EXPECT_TRUE(packer.start(&error)) << error;
    std::mt19937 random(7);
    std::string row;
    for (int i = 0; i < 8 * 1024; ++i)
        row += "0123456789abcdef"[random() % 16];
    for (int p = 0; p < pieces; ++p) {
        std::string piece;
        for (int r = 0; r < rows_a_piece; ++r)
            for (std::size_t at = 0; at < row.size(); at += 1024)
                piece += "usb-in 001/002 81 512 ok " + row.substr(at, 1024) + "\n";
        EXPECT_TRUE(packer.flush(piece));
        EXPECT_TRUE(packer.frame_open());
        std::string frame(ZSTD_compressBound(piece.size()), '\0');
        s.as_frames += ZSTD_compress(frame.data(), frame.size(), piece.data(), piece.size(), 1);
        s.text += piece;
        s.flushed_at.push_back(s.file.size());
        s.text_at.push_back(s.text.size());
    }
    if (end) {
        EXPECT_TRUE(packer.end_frame());
        EXPECT_FALSE(packer.frame_open());
    }
    return s;
}

} // namespace

TEST(StreamPacker, FlushedStreamReadsAsCutAtEveryFlushAndRefusesACutBlock)
{
    const Streamed s = stream_pieces(6, true);
    EXPECT_LT(s.file.size() * 3, s.as_frames) << "the window is kept across flushes";
    const Read whole = read_back(s.file);
    EXPECT_EQ("", whole.error);
    EXPECT_EQ(s.text, whole.text);
    EXPECT_TRUE(libzstd_decode(s.file).whole_frames) << "ended: zstd's own decoder finds whole frames";

    for (std::size_t i = 0; i < s.flushed_at.size(); ++i) {
        // Where a killed program leaves it: inside the open frame, between blocks.
        const Read cut = read_back(s.file.substr(0, s.flushed_at[i]));
        EXPECT_EQ("", cut.error) << "flush " << i;
        EXPECT_EQ(s.text.substr(0, s.text_at[i]), cut.text) << "flush " << i;
        // A copy that stops inside a block (before a flush point, or inside
        // the next block's header) is truncated.
        for (std::size_t at : {s.flushed_at[i] - 4, s.flushed_at[i] + 2}) {
            if (at >= s.file.size())
                continue;
            const Read bad = read_back(s.file.substr(0, at));
            EXPECT_EQ("the zstd data is cut short after byte " + std::to_string(at) +
                          " of the file: the file was truncated",
                      bad.error)
                << "flush " << i << ", cut at " << at;
        }
    }
}

TEST(StreamPacker, DiedLineEndsTheOpenFrame)
{
    const Streamed s = stream_pieces(3, false);
    EXPECT_FALSE(libzstd_decode(s.file).whole_frames) << "the frame is open";
    unsigned char block[64];
    const std::size_t n = vk::recorder::died_last_block(SIGSEGV, block, sizeof block);
    ASSERT_EQ(3u + 13u, n);
    EXPECT_EQ(0u, vk::recorder::died_last_block(SIGSEGV, block, 15)) << "does not fit";
    EXPECT_EQ(0u, vk::recorder::died_last_block(SIGTERM, block, sizeof block)) << "not a caught signal";
    const std::string file = s.file + std::string(reinterpret_cast<char *>(block), n);
    const Read r = read_back(file);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(s.text + "died SIGSEGV\n", r.text);
    EXPECT_TRUE(libzstd_decode(file).whole_frames) << "the died line's block ends the frame";
}

TEST(StreamPacker, DecoderStoppingWithItsInputGetsEveryFlushedLine)
{
    // Flushes of many blocks each: the decoder's last block of a flush may
    // still wait in it when the input is used up.
    const Streamed s = stream_pieces(3, false, 60);
    for (std::size_t i = 0; i < s.flushed_at.size(); ++i)
        EXPECT_EQ(s.text.substr(0, s.text_at[i]), libzstd_decode(s.file.substr(0, s.flushed_at[i])).text)
            << "flush " << i;
}

TEST(StreamPacker, FrameOfStatedSizeCutBetweenBlocksIsTruncated)
{
    // A frame compressed in one go states its size: written whole, so a copy
    // that stops after its first block is truncated, not a cut session.
    std::mt19937 random(9);
    std::string text;
    while (text.size() < (300u << 10))
        text += std::to_string(random()) + "\n";
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 1));
    const std::size_t header = ZSTD_frameHeaderSize(frame.data(), frame.size());
    ASSERT_FALSE(ZSTD_isError(header));
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i])); };
    const std::uint32_t block = byte(header) | byte(header + 1) << 8 | byte(header + 2) << 16;
    ASSERT_EQ(0u, block & 1) << "more than one block";
    const std::size_t first_block_end = header + 3 + (((block >> 1) & 3) == 1 ? 1 : block >> 3);
    EXPECT_EQ("the zstd data is cut short after byte " + std::to_string(first_block_end) +
                  " of the file: the file was truncated",
              read_back(frame.substr(0, first_block_end)).error);
}

TEST(StreamPacker, ReleasedBetweenFramesAndSetUpAgain)
{
    std::string file;
    vk::recorder::StreamPacker packer([&](const void *data, std::size_t len) {
        file.append(static_cast<const char *>(data), len);
        return true;
    });
    std::string error;
    ASSERT_TRUE(packer.start(&error)) << error;
    ASSERT_TRUE(packer.flush("usb-close 001/002\n"));
    packer.release(); // refused: a frame is open
    ASSERT_TRUE(packer.flush("usb-open 001/002 ok\n"));
    ASSERT_TRUE(packer.end_frame());
    packer.release();
    ASSERT_TRUE(packer.flush("end 3\n"));
    ASSERT_TRUE(packer.end_frame());
    const Read r = read_back(file);
    EXPECT_EQ("", r.error);
    EXPECT_EQ("usb-close 001/002\nusb-open 001/002 ok\nend 3\n", r.text);
    EXPECT_TRUE(libzstd_decode(file).whole_frames);
}
