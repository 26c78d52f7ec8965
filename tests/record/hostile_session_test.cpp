// Session files made to cost a reader much (a few KB that decompress to
// hundreds of MB of text, one line or one comment of that size, NUL bytes,
// a zstd window larger than the readers allow), each read by `vksim
// session info` and by `vksim replay` under an address-space limit far
// below what the file expands to: each ends in its message and exit
// status, never in an abort or the limit's kill.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

namespace {

constexpr std::uint64_t kLimitMs = 60000;
// The address space a reader gets: well below every file's text below.
constexpr std::uint64_t kAddressSpace = 128u << 20;
constexpr std::size_t kRun = 128u << 10; // a zstd block's most
#ifndef VK_SANITIZED
constexpr std::size_t kRuns = 2048; // 256 MiB of text
#else
// Uncapped and slower: a smaller bomb keeps the run in its time.
constexpr std::size_t kRuns = 256;
#endif

const std::string kDev = "usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n";

// One zstd frame: `head` as a raw block, then `runs` run-length blocks of
// `byte` (128 KiB each), then `tail` as the last raw block. The window byte
// gives the frame's window (0x58: 2 MiB).
std::string zstd_bomb(const std::string &head, char byte, std::size_t runs, const std::string &tail,
                      unsigned char window = 0x58)
{
    std::string f = {'\x28', '\xb5', '\x2f', '\xfd', '\x00', static_cast<char>(window)};
    const auto block = [&f](std::size_t size, unsigned type, bool last) {
        const std::uint32_t h = static_cast<std::uint32_t>(size << 3 | type << 1 | (last ? 1 : 0));
        f += static_cast<char>(h & 0xff);
        f += static_cast<char>(h >> 8 & 0xff);
        f += static_cast<char>(h >> 16 & 0xff);
    };
    block(head.size(), 0, false);
    f += head;
    for (std::size_t i = 0; i < runs; ++i) {
        block(kRun, 1, false);
        f += byte;
    }
    block(tail.size(), 0, true);
    f += tail;
    return f;
}

// gzip of `head`, `blocks` times `block`, then `tail`, made with zlib here.
std::string gzip_of(const std::string &head, const std::string &block, std::size_t blocks, const std::string &tail)
{
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY));
    std::string out;
    char buf[1 << 16];
    const auto put = [&](const std::string &piece, int flush) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.data()));
        z.avail_in = static_cast<uInt>(piece.size());
        do {
            z.next_out = reinterpret_cast<Bytef *>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    };
    put(head, Z_NO_FLUSH);
    for (std::size_t i = 0; i < blocks; ++i)
        put(block, Z_NO_FLUSH);
    put(tail, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// gzip of `size` zero bytes (a multiple of 1 MiB).
std::string gzip_of_zeros(std::size_t size) { return gzip_of("", std::string(1u << 20, '\0'), size >> 20, ""); }

struct Hostile {
    const char *name;
    std::string bytes;
    int info_status;
    std::string info_says; // in info's standard error (or output, for a session it reads)
    int replay_status;
    std::string replay_says;
};

std::vector<std::string> capped(std::vector<std::string> argv)
{
#ifndef VK_SANITIZED
    // The sanitizers reserve far more address space than any cap here.
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=" + std::to_string(kAddressSpace)});
#endif
    return argv;
}

class HostileSessions : public WithScratchDir<> {
protected:
    HostileSessions() : WithScratchDir("hostile-session") {}
};

} // namespace

TEST_F(HostileSessions, EachEndsInItsMessageAndStatusWithinALimitedAddressSpace)
{
    const std::string long_line =
        "the line is longer than 4194304 bytes, the most a session line holds; not running /bin/true";
    const Hostile cases[] = {
        // 256 MiB of empty lines after the header: a valid cut session,
        // replayed (the replayer inside the program reads it too).
        {"blank-lines.vks.zst", zstd_bomb("vksession 2\n" + kDev, '\n', kRuns, "\n"), 0, "usb 001/002", 0,
         "the session ends after exchange 0: it was cut short"},
        // One line of 256 MiB.
        {"long-line.vks.zst", zstd_bomb("vksession 2\n" + kDev + "usb-open 001/002 ok ", 'a', kRuns, "\n"), 1,
         "long-line.vks.zst:3: the line is longer than 4194304 bytes", 1, "long-line.vks.zst:3: " + long_line},
        // A comment of 256 MiB is skipped.
        {"long-comment.vks.zst", zstd_bomb("vksession 2\n" + kDev + "# ", '#', kRuns, "\nusb-open 001/002 o"), 1,
         "long-comment.vks.zst:4: the line is cut short (no line end)", 1,
         "long-comment.vks.zst:4: the line is cut short (no line end)"},
        // 256 MiB of NUL bytes, in zstd and in gzip.
        {"nul.vks.zst", zstd_bomb("vksession 2\n", '\0', kRuns, ""), 1,
         "nul.vks.zst:2: the line holds a NUL byte at column 1", 1, "nul.vks.zst:2: the line holds a NUL byte"},
        {"zeros.vks.gz", gzip_of_zeros(kRuns * kRun), 1, "zeros.vks.gz:1: the line holds a NUL byte at column 1", 1,
         "zeros.vks.gz:1: the line holds a NUL byte"},
        {"nul.vks", "vksession 2\n" + kDev + std::string("usb-open 001/002 \0k\n", 19), 1,
         "nul.vks:3: the line holds a NUL byte at column 18 (a session is text)", 1,
         "nul.vks:3: the line holds a NUL byte at column 18"},
        // A window of 2 GiB: refused for what it is before any of it is held.
        {"window.vks.zst", zstd_bomb("vksession 2\n" + kDev, '\n', 1, "\n", 0xa8), 1,
         "window.vks.zst: the zstd frame at compressed byte 0 needs a window of 2147483648 bytes, more than the "
         "8388608 bytes this reader allows",
         1, "needs a window of 2147483648 bytes"},
    };
    for (const Hostile &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.bytes.size(), 8u << 20);
        const std::string path = file(c.name);
        std::ofstream(path, std::ios::binary) << c.bytes;
        const RunResult info = run_for(capped({kVksim, "session", "info", path}), kLimitMs);
        EXPECT_EQ(c.info_status, info.exit_code) << info.err;
        EXPECT_NE(std::string::npos, (info.err + info.out).find(c.info_says)) << info.err << info.out;
        const RunResult replay = run_for(capped({kVksim, "replay", path, "--", "/bin/true"}), kLimitMs);
        EXPECT_EQ(c.replay_status, replay.exit_code) << replay.err;
        EXPECT_NE(std::string::npos, replay.err.find(c.replay_says)) << replay.err;
    }
}

// Two sessions of millions of short exchanges compared: each stream is read
// in step from both files, so the comparison holds no more for them than for
// a short pair. A connection's receives are cut differently in each (three
// bytes a line against six), and both its run and the USB device's turns
// differ only at their last byte.
TEST_F(HostileSessions, DiffOfMillionsOfExchangesWithinALimitedAddressSpace)
{
#ifndef VK_SANITIZED
    constexpr std::size_t kPairs = std::size_t(1) << 19;
#else
    constexpr std::size_t kPairs = std::size_t(1) << 14;
#endif
    const std::string head = "vksession 2\n" + kDev + "tcp-connect 1 10.0.0.2 ok\nusb-open 001/002 ok\n";
    const std::string usb = "usb-out 001/002 02 ok 2 1b40\nusb-in 001/002 81 64 ok 0a0b0c\n";
    const std::string a = file("a.vks.gz"), b = file("b.vks.gz");
    std::ofstream(a, std::ios::binary) << gzip_of(head, "tcp-in 1 0a0b0c\n" + usb + "tcp-in 1 0a0b0c\n" + usb,
                                                  kPairs, "tcp-in 1 0a0b0c\nusb-in 001/002 81 64 ok 0a0b0c\n");
    std::ofstream(b, std::ios::binary) << gzip_of(head, "tcp-in 1 0a0b0c0a0b0c\n" + usb + usb, kPairs,
                                                  "tcp-in 1 0a0b0d\nusb-in 001/002 81 64 ok 0a0b0d\n");
    const RunResult diff = run_for(capped({kVksim, "session", "diff", a, b}), kLimitMs);
    EXPECT_EQ(3, diff.exit_code) << diff.err;
    const std::string run = std::to_string(6 * kPairs + 3);
    const std::string said[] = {
        "connection 1 to 10.0.0.2:\n  the scanner's bytes differ at byte " + std::to_string(6 * kPairs + 2) +
            " of their run (A " + run + " bytes from exchange 3 (line 5), B " + run +
            " bytes from exchange 3 (line 5)): A exchange " + std::to_string(6 * kPairs + 3) + " (line " +
            std::to_string(6 * kPairs + 5) + ") byte 2, B exchange " + std::to_string(5 * kPairs + 3) + " (line " +
            std::to_string(5 * kPairs + 5) + ") byte 2\n",
        "usb 001/002:\n  the scanner's bytes differ at byte 5 of their run (A 6 bytes from exchange " +
            std::to_string(6 * kPairs + 2) + " (line " + std::to_string(6 * kPairs + 4) + "), B 6 bytes from exchange " +
            std::to_string(5 * kPairs + 2) + " (line " + std::to_string(5 * kPairs + 4) + ")): A exchange " +
            std::to_string(6 * kPairs + 4) + " (line " + std::to_string(6 * kPairs + 6) + ") byte 2, B exchange " +
            std::to_string(5 * kPairs + 4) + " (line " + std::to_string(5 * kPairs + 6) + ") byte 2\n",
        "summary: 2 of 2 connections and devices differ; A " + std::to_string(6 * kPairs + 4) + " exchanges, B " +
            std::to_string(5 * kPairs + 4) + ";",
    };
    for (const std::string &s : said)
        EXPECT_NE(std::string::npos, diff.out.find(s)) << s << "\n" << diff.out << diff.err;

    // Apart from the first byte on: the rest of both runs is still read through.
    const std::string c = file("c.vks.gz");
    std::ofstream(c, std::ios::binary) << gzip_of(head + "tcp-in 1 ff\n", "tcp-in 1 0a0b0c0a0b0c\n" + usb + usb,
                                                  kPairs, "tcp-in 1 0a0b0c\nusb-in 001/002 81 64 ok 0a0b0c\n");
    const RunResult early = run_for(capped({kVksim, "session", "diff", a, c}), kLimitMs);
    EXPECT_EQ(3, early.exit_code) << early.err;
    const std::string at_first = "connection 1 to 10.0.0.2:\n  the scanner's bytes differ at byte 0 of their run (A " +
                                 run + " bytes from exchange 3 (line 5), B " + std::to_string(6 * kPairs + 4) +
                                 " bytes from exchange 3 (line 5)): A exchange 3 (line 5) byte 0, B exchange 3 (line "
                                 "5) byte 0\n";
    EXPECT_NE(std::string::npos, early.out.find(at_first)) << at_first << "\n" << early.out << early.err;
    EXPECT_NE(std::string::npos, early.out.find("summary: 1 of 2 connections and devices differ;")) << early.out;
}

// Two sessions in zstd frames with the largest window the readers allow
// (8 MiB), of a connection and a device, which diff reads once each to list
// them and then once each per connection or device: the decoders that come
// and go keep no more address space than the two alive at once (one a
// side) need. Under a cap a few MiB above that, the difference is still
// found and reported, with its status (a decoder that cannot be made ends
// its side's stream early, which diff reports as a difference of its own).
TEST_F(HostileSessions, DiffOfTwoLargestWindowZstdSessionsWithinTwoWindowsOfAddressSpace)
{
    const std::string head = "vksession 2\n" + kDev +
                             "tcp-connect 1 10.0.0.2 ok\nusb-open 001/002 ok\ntcp-in 1 0a0b0c\n"
                             "usb-in 001/002 81 64 ok 0a0b0c\n";
    const std::string a = file("a.vks.zst"), b = file("b.vks.zst");
    // 0x68: an 8 MiB window; four run-length blocks of empty lines between.
    std::ofstream(a, std::ios::binary) << zstd_bomb(head, '\n', 4, "tcp-in 1 0a0b0c\n", 0x68);
    std::ofstream(b, std::ios::binary) << zstd_bomb(head, '\n', 4, "tcp-in 1 0a0b0d\n", 0x68);
    std::vector<std::string> argv = {kVksim, "session", "diff", a, b};
#ifndef VK_SANITIZED
    // Two decoders with their 8 MiB windows and the program itself fit in
    // about 29 MiB of address space; a freed window kept in the heap takes
    // it to about 37 MiB.
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=" + std::to_string(33u << 20)});
#endif
    const RunResult diff = run_for(argv, kLimitMs);
    EXPECT_EQ(3, diff.exit_code) << diff.out << diff.err;
    const std::string said =
        "connection 1 to 10.0.0.2:\n  the scanner's bytes differ at byte 5 of their run (A 6 bytes from exchange 3 "
        "(line 5), B 6 bytes from exchange 3 (line 5)): A exchange 5 (line 524295) byte 2, B exchange 5 (line "
        "524295) byte 2\n";
    EXPECT_NE(std::string::npos, diff.out.find(said)) << said << "\n" << diff.out << diff.err;
    EXPECT_NE(std::string::npos, diff.out.find("summary: 1 of 2 connections and devices differ; A 5 exchanges, B 5;"))
        << diff.out;
#ifndef VK_SANITIZED
    // With room for the first reading of each but not for both decoders of
    // the comparison, a file that cannot be read again is a failure, never
    // a session that ends early (which compared as "no difference" or as
    // one side ending).
    argv[1] = "--as=" + std::to_string(24u << 20);
    const RunResult cramped = run_for(argv, kLimitMs);
    EXPECT_EQ(1, cramped.exit_code) << cramped.out << cramped.err;
    EXPECT_EQ("", cramped.out);
    EXPECT_NE(std::string::npos, cramped.err.find("vksim: cannot read ")) << cramped.err;
#endif
}
