// Reading session files as streams: version 2 (header lines anywhere, a
// 'died' line, a cut session), the same judgement whatever the pieces the
// text comes in, payloads left in the file and read back, zstd and gzip told
// by their first bytes, truncated or damaged compressed files refused, and
// the figures of `vksim session info` and the report of `session diff`.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>

#include "record/session/compressed_text.h"
#include "record/session/divergence.h"
#include "record/replay/usb_script.h"
#include "record/session/session.h"
#include "record/session/session_diff.h"
#include "record/session/session_file.h"
#include "record/session/session_reader.h"
#include "record/session/session_summary.h"

using namespace vk::session;

namespace {

// The header line most USB cases here share. It ends in its own newline and takes exactly one
// line, so tests can splice it in anywhere and still count the line numbers they expect in errors.
const std::string kDev = "usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n";

// Makes one complete zstd frame at level 3. The buffer starts at the worst-case size and is cut
// down to the length ZSTD_compress returns. Results can be concatenated, since a zstd stream may
// hold several frames in a row.
std::string zstd_frame(const std::string &text)
{
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
    return out;
}

std::string gzip_member(const std::string &text)
{
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    EXPECT_EQ(Z_OK, deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    // The whole text goes through a single deflate call with Z_FINISH, which returns Z_STREAM_END
    // only if all the output fits. The buffer therefore takes deflateBound plus some slack, and is
    // trimmed to total_out afterwards.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A scan-like session: a command, a large reply in three receives, a close.
std::string net_session(std::uint8_t changed_byte = 0)
{
    std::string image;
    for (int i = 0; i < 3; ++i) {
        std::string hex;
        for (int k = 0; k < 6000; ++k) {
            char h[3];
            // Byte k of receive i is the low byte of k * 7 + i, except byte 1234 of the second
            // receive, which is always the argument. Two calls with different arguments thus give
            // texts of equal length that differ in that one byte.
            std::snprintf(h, sizeof h, "%02x", (i == 1 && k == 1234) ? changed_byte : (k * 7 + i) & 0xff);
            hex += h;
        }
        image += "tcp-in 1 " + hex + "\n";
    }
    // The count after 'end' covers the connect, the command, four receives and the close, which
    // makes 7. The last receive carries 2 bytes after a pause of 120 ms, so the scanner sends 3 *
    // 6000 + 2 = 18002 bytes in all.
    return "vksession 2\n# recorded from: vkscan scan net:10.0.0.2\nnet host 10.0.0.1/24\nnet scanner 10.0.0.2\n"
           "tcp-connect 1 10.0.0.2 ok\ntcp-out 1 5343414e\n" +
           image + "tcp-in 1 +120 0a0b\ntcp-close 1\nend 7\n";
}

// Gives each test a scratch directory named after the process id, so test processes running side
// by side do not share files. It is made in the constructor and removed with its contents in the
// destructor, after the test body and its open SessionFile objects are gone.
class Files : public testing::Test {
protected:
    Files() : dir_(std::filesystem::temp_directory_path() / ("vk_session_file." + std::to_string(getpid())))
    {
        std::filesystem::create_directories(dir_);
    }
    ~Files() override { std::filesystem::remove_all(dir_); }
    // Stores the bytes under the given name and returns the full path, replacing a file already
    // written under that name. Binary mode keeps line ends and compressed data unchanged, and the
    // temporary stream is closed at the end of its statement, so the file is complete before
    // anyone opens it.
    std::string write(const std::string &name, const std::string &bytes)
    {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::filesystem::path dir_;
};

} // namespace

TEST(SessionVersion2, HeaderLinesAnywhereAndHowTheSessionEnded)
{
    struct Case {
        const char *name;
        std::string text;
        Ending ending;
        const char *signal;
    };
    // Version 2 does not need an 'end' line: text that stops at a line end parses and is reported
    // as Cut. The last two cases put a header line before or after the lines it belongs with, and
    // must still give one device and one exchange.
    const Case cases[] = {
        {"end", "vksession 2\n" + kDev + "usb-open 001/002 ok\nend 1\n", Ending::End, ""},
        {"died", "vksession 2\n" + kDev + "usb-open 001/002 ok\ndied SIGSEGV\n", Ending::Died, "SIGSEGV"},
        {"cut at a line end", "vksession 2\n" + kDev + "usb-open 001/002 ok\n", Ending::Cut, ""},
        {"device line after its first exchange", "vksession 2\nusb-open 001/002 ok\n" + kDev, Ending::Cut, ""},
        {"serial before the device line", "vksession 2\nusb serial 001/002 SN9\n" + kDev + "usb-open 001/002 ok\n",
         Ending::Cut, ""},
    };
    for (const Case &c : cases) {
        Session s;
        ParseError e;
        ASSERT_TRUE(parse_session(c.text, &s, &e)) << c.name << ": " << e.line << ": " << e.reason;
        EXPECT_EQ(2, s.version) << c.name;
        EXPECT_EQ(c.ending, s.ending) << c.name;
        EXPECT_EQ(c.signal, s.signal) << c.name;
        // The size is asserted before the element is used, because ASSERT leaves the test while
        // EXPECT would go on and index an empty vector.
        ASSERT_EQ(1u, s.usb.size()) << c.name;
        EXPECT_EQ(0x3322, s.usb[0].vendor) << c.name;
        ASSERT_EQ(1u, s.exchanges.size()) << c.name;
    }
    // A later line about the same thing wins; the serial survives a new device line.
    Session s;
    ParseError e;
    // The scanner, the host and the device are each described by a line after the first exchange,
    // and two of them for the second time. The repeats must update the existing entry, so there is
    // still one scanner, now with a discovery reply, and one device with the new vendor and packet
    // size.
    ASSERT_TRUE(parse_session("vksession 2\nnet scanner 10.0.0.2\n" + kDev + "usb serial 001/002 SN1\n"
                                  "tcp-connect 1 10.0.0.2 ok\nnet scanner 10.0.0.2 0102\nnet host 10.0.0.1/16\n"
                                  "usb device 001/002 vendor=1111 product=0a10 in=81 out=02 packet=64\nend 1\n",
                              &s, &e))
        << e.line << ": " << e.reason;
    ASSERT_EQ(1u, s.scanners.size());
    EXPECT_EQ((Bytes{1, 2}), s.scanners[0].discovery_reply);
    EXPECT_EQ(16, s.host_prefix);
    ASSERT_EQ(1u, s.usb.size());
    EXPECT_EQ(0x1111, s.usb[0].vendor);
    EXPECT_EQ(64, s.usb[0].packet_size);
    EXPECT_EQ(std::optional<std::string>("SN1"), s.usb[0].serial);
}

TEST(SessionVersion2, BrokenTextIsRefusedWithLineAndReason)
{
    const std::string h = "vksession 2\n" + kDev;
    const std::pair<std::string, ParseError> cases[] = {
        {h + "usb-open 001/002 ok\ndied SIGSEGV\nusb-close 001/002\n", {5, "text after the 'died' line"}},
        {h + "died SIGSEGV\nend 0\n", {4, "text after the 'died' line"}},
        {h + "died segv\n", {3, "bad signal name 'segv' (SIGNAME, e.g. SIGSEGV)"}},
        {h + "died\n", {3, "expected 'died SIGNAME'"}},
        {h + "usb-open 001/002 ok\nusb-clo", {4, "the line is cut short (no line end): the file was truncated"}},
        {"vksession 2\nusb serial 001/009 X\n" + kDev, {2, "usb serial or device-id for 001/009 without a 'usb device' line in the file"}},
        {h + "usb-open 001/009 ok\nusb-close 001/009\n", {3, "usb device 001/009 is not declared (no 'usb device' line)"}},
        // Version 1 keeps its rules: 'end' required, no 'died', header first.
        {"vksession 1\n" + kDev + "usb-open 001/002 ok\n", {4, "the file ends without its 'end' line: it was cut short"}},
        {"vksession 1\n" + kDev + "died SIGSEGV\n", {3, "unknown line 'died'"}},
        {"vksession 1\nusb-open 001/002 ok\n" + kDev + "end 1\n", {2, "usb device 001/002 is not declared (no 'usb device' line)"}},
    };
    for (const auto &[text, c] : cases) {
        Session s;
        ParseError err;
        EXPECT_FALSE(parse_session(text, &s, &err)) << text;
        EXPECT_EQ(c.line, err.line) << text;
        EXPECT_EQ(c.reason, err.reason) << text;
    }
}

TEST(SessionParser, PiecesOfAnySizeReadTheSameAndLargePayloadsStayInTheText)
{
    const std::string text = net_session();
    Session whole;
    ParseError e;
    ASSERT_TRUE(parse_session(text, &whole, &e)) << e.line << ": " << e.reason;
    // One byte at a time splits every word and number, 7 and 4096 cut lines at arbitrary places,
    // and 100000 is more than the text holds, so it arrives in one piece.
    for (std::size_t piece : {1u, 7u, 4096u, 100000u}) {
        // The limit is 16 bytes: the 4-byte command and the 2-byte last receive are kept in the
        // exchange, while the 6000-byte receives are only located in the text.
        SessionParser p(16);
        for (std::size_t at = 0; at < text.size(); at += piece)
            ASSERT_TRUE(p.feed(std::string_view(text).substr(at, piece))) << piece << ": " << p.error().reason;
        // finish() comes after the last piece, as only then can the parser judge how the text
        // ends; take() then hands over the session.
        ASSERT_TRUE(p.finish()) << p.error().reason;
        const Session s = p.take();
        ASSERT_EQ(whole.exchanges.size(), s.exchanges.size());
        for (std::size_t i = 0; i < s.exchanges.size(); ++i) {
            const Exchange &x = s.exchanges[i], &w = whole.exchanges[i];
            EXPECT_EQ(w.line, x.line);
            if (w.bytes.size() <= 16) {
                EXPECT_EQ(w.bytes, x.bytes) << "exchange " << i + 1;
                EXPECT_EQ(0u, x.payload_size);
                continue;
            }
            EXPECT_TRUE(x.bytes.empty()) << "exchange " << i + 1;
            ASSERT_EQ(w.bytes.size(), x.payload_size);
            // payload_at is an offset in the whole text, not in the piece that was fed, and
            // payload_size counts bytes, each written as two hex digits. A 6000-byte receive spans
            // 12000 characters. The bound is asserted first so that the lookup of the line end
            // below stays within the string.
            ASSERT_LE(x.payload_at + 2 * x.payload_size, text.size());
            // Just the hex, up to the line end.
            EXPECT_EQ('\n', text[x.payload_at + 2 * x.payload_size]) << piece;
            EXPECT_EQ(' ', text[x.payload_at - 1]) << piece;
        }
    }
}

TEST(CompressedText, KindIsToldByTheFirstBytes)
{
    // The lengths are given explicitly so that exactly those bytes are tested. Two bytes are
    // enough to tell gzip, but the first two of a zstd frame are not, and such text counts as
    // uncompressed.
    const std::pair<std::string, Compression> cases[] = {
        {"vksession 2\n", Compression::None},
        {std::string("\x28\xb5\x2f\xfd", 4), Compression::Zstd},
        {std::string("\x50\x2a\x4d\x18", 4), Compression::Zstd}, // a skippable frame
        {std::string("\x1f\x8b", 2), Compression::Gzip},
        {std::string("\x28\xb5", 2), Compression::None},
        {"", Compression::None},
    };
    for (const auto &[bytes, kind] : cases)
        EXPECT_EQ(kind, detect_compression(bytes)) << compression_name(kind);
}

TEST_F(Files, ZstdGzipAndPlainFilesReadTheSameWhateverTheirName)
{
    const std::string text = net_session();
    // Frames and members that split lines, as a recorder that flushes leaves them.
    const std::size_t cut = text.size() / 3;
    // The names contradict the contents on purpose: plain text is called .zst and zstd frames are
    // called .gz. Only the bytes may decide how a file is read.
    const std::pair<std::string, std::string> files[] = {
        {"plain.zst", text},
        {"one-frame.vks", zstd_frame(text)},
        {"frames.gz", zstd_frame(text.substr(0, cut)) + zstd_frame(text.substr(cut))},
        {"gzip.vks", gzip_member(text)},
        {"members.vks", gzip_member(text.substr(0, cut)) + gzip_member(text.substr(cut))},
    };
    Session want;
    ParseError e;
    ASSERT_TRUE(parse_session(text, &want, &e));
    for (const auto &[name, bytes] : files) {
        SessionFile f;
        ASSERT_TRUE(f.open(write(name, bytes), 64, &e)) << name << ": " << e.line << ": " << e.reason;
        // text_size() is the length after decompression and file_size() the length on disk; they
        // agree only for the plain file.
        EXPECT_EQ(text.size(), f.text_size()) << name;
        EXPECT_EQ(bytes.size(), f.file_size()) << name;
        ASSERT_EQ(want.exchanges.size(), f.session().exchanges.size()) << name;
        // Payloads are compared through payload(), which must return the right bytes for small
        // exchanges as well as for those above the 64-byte limit given to open(), also when the
        // text has to be decompressed.
        for (std::size_t i = 0; i < want.exchanges.size(); ++i)
            EXPECT_EQ(want.exchanges[i].bytes, f.payload(f.session().exchanges[i])) << name << " exchange " << i + 1;
    }
}

TEST_F(Files, TruncatedOrDamagedCompressedFilesAreRefused)
{
    const std::string text = net_session();
    const std::string z = zstd_frame(text), g = gzip_member(text);
    // A second frame whose header is garbage.
    const std::string damaged = z + std::string("\x28\xb5\x2f\xfd", 4) + std::string(16, '\xff');
    struct Case {
        const char *name;
        std::string bytes;
        std::string reason; // its start
    };
    // In a cut file the reported byte is the size of what is left. Two cases already hold the
    // complete session text: one adds the first 10 bytes of another frame, the other lacks only
    // the last 4 bytes of the gzip trailer. Both must be refused all the same.
    const Case cases[] = {
        {"zstd cut", z.substr(0, z.size() / 2), "the zstd data is cut short after byte " + std::to_string(z.size() / 2) +
                                                    " of the file: the file was truncated"},
        {"zstd cut after a whole frame", z + z.substr(0, 10),
         "the zstd data is cut short after byte " + std::to_string(z.size() + 10) + " of the file: the file was truncated"},
        {"gzip cut", g.substr(0, g.size() - 4), "the gzip data is cut short after byte " + std::to_string(g.size() - 4) +
                                                    " of the file: the file was truncated"},
        {"zstd damaged", damaged, "damaged zstd data near compressed byte"},
        {"gzip garbage after a member", g + "garbage!", "damaged gzip data near compressed byte"},
    };
    for (const Case &c : cases) {
        SessionFile f;
        ParseError e;
        EXPECT_FALSE(f.open(write("bad", c.bytes), 64, &e)) << c.name;
        EXPECT_EQ(0, e.line) << c.name;
        EXPECT_EQ(0u, e.reason.rfind(c.reason, 0)) << c.name << ": " << e.reason;
    }
    SessionFile f;
    ParseError e;
    EXPECT_FALSE(f.open(dir_.string() + "/missing.vks", 64, &e));
    EXPECT_EQ("cannot read it: No such file or directory", e.reason);
    // With no line to name, located() puts just the path before the reason.
    EXPECT_EQ(dir_.string() + "/missing.vks: cannot read it: No such file or directory",
              located(dir_.string() + "/missing.vks", e));
}

TEST(SessionSummary, CountsEachWayAndTellsHowTheSessionEnded)
{
    Session s;
    ParseError e;
    ASSERT_TRUE(parse_session(net_session(), &s, &e));
    const SessionSummary sum = summarize(s);
    // Only exchanges that carry data count for a direction: the command's 4 bytes go to the
    // scanner and the four receives to the host. The connect and the close appear just in the
    // total of 7.
    EXPECT_EQ(1u, sum.to_scanner.exchanges);
    EXPECT_EQ(4u, sum.to_scanner.bytes);
    EXPECT_EQ(4u, sum.to_host.exchanges);
    EXPECT_EQ(18002u, sum.to_host.bytes);
    EXPECT_EQ(120u, sum.pauses_ms);
    const std::string text = format_summary(s, sum, "s.vks: session version 2");
    for (const char *line : {"command:     vkscan scan net:10.0.0.2\n", "transports:  network\n",
                             "exchanges:   7 (tcp-close 1, tcp-connect 1, tcp-in 4, tcp-out 1)\n",
                             "to host:     4 exchanges, 18002 bytes\n", "duration:    at least 0.120 s",
                             "ended:       the recorded program exited ('end 7')\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    // The summary is not computed again after this change, so format_summary() must take the
    // ending from the session itself and not from the counted figures.
    s.ending = Ending::Died;
    s.signal = "SIGFPE";
    EXPECT_NE(std::string::npos, format_summary(s, sum, "").find("ended:       the recorded program died of SIGFPE\n"));
}

TEST_F(Files, DiffFindsTheFirstDifferentByteWhereverReceivesWereCut)
{
    const std::string a = net_session(), b = net_session(0xee);
    // The same bytes received in other pieces: no difference.
    std::string rechunked = a;
    {
        // The inner search finds the first receive and the outer one starts a character later, so
        // this is the newline before the second receive.
        const std::size_t second = rechunked.find("\ntcp-in 1 ", rechunked.find("\ntcp-in 1 ") + 1);
        // Skips that newline, the 9 characters of "tcp-in 1 " and 100 hex digits. The 6000-byte
        // receive becomes one of 50 and one of 5950 bytes. The split must fall after an even
        // number of digits, and the extra exchange is why the count in the 'end' line goes up to
        // 8.
        rechunked.insert(second + 1 + 9 + 100, "\ntcp-in 1 "); // split the second receive after 50 bytes
        rechunked.replace(rechunked.find("end 7"), 5, "end 8");
    }
    SessionFile fa, fb, fc, fz;
    ParseError e;
    ASSERT_TRUE(fa.open(write("a.vks", a), 64, &e)) << e.reason;
    ASSERT_TRUE(fb.open(write("b.vks", b), 64, &e)) << e.reason;
    ASSERT_TRUE(fc.open(write("c.vks", rechunked), 64, &e)) << e.line << ": " << e.reason;
    ASSERT_TRUE(fz.open(write("a.zst", zstd_frame(a)), 64, &e)) << e.reason;
    // The file against itself, against the re-cut copy and against its compressed form: neither
    // the receive boundaries nor the storage may count as a difference.
    for (const SessionFile *same : {&fa, &fc, &fz}) {
        const SessionDiff d = diff_sessions(fa, *same, "A", "B");
        EXPECT_TRUE(d.same) << d.text;
        EXPECT_EQ(0u, d.text.rfind("summary: no difference;", 0)) << d.text;
    }
    const SessionDiff d = diff_sessions(fa, fb, "A", "B");
    EXPECT_FALSE(d.same);
    // The changed byte: 1234 of the second receive (exchange 4, line 8), byte 6000 + 1234 of the reply.
    EXPECT_NE(std::string::npos, d.text.find("connection 1 to 10.0.0.2:\n  the scanner's bytes differ at byte 7234 of their run"))
        << d.text;
    EXPECT_NE(std::string::npos, d.text.find("A exchange 4 (line 8) byte 1234, B exchange 4 (line 8) byte 1234\n")) << d.text;
    EXPECT_NE(std::string::npos, d.text.find("^^ first difference at byte 1234\n")) << d.text;
    EXPECT_NE(std::string::npos, d.text.find("summary: 1 of 1 connections and devices differ")) << d.text;
}

// A USB session far longer than the blocks its streams read: the scan
// command, then `packets` bulk IN packets of 512 bytes (exchange 4 + i is
// packet i, on line 6 + i; every 100th after a pause), then the release.
std::string long_usb_session(std::size_t packets)
{
    std::string text = "vksession 2\n"
                       "usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n"
                       "usb-open 001/002 ok\n"
                       "usb-claim 001/002 0 ok\n"
                       "usb-out 001/002 02 ok 4 5343414e\n";
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < packets; ++i) {
        // Each packet is filled with a single value that repeats only after 251 packets, so a
        // packet that is skipped, doubled or out of order shows in its bytes.
        const unsigned char b = static_cast<unsigned char>(i % 251);
        text += "usb-in 001/002 81 512 ok " + std::string(i % 100 == 99 ? "+60 " : "") +
                [&] {
                    std::string hex;
                    for (int k = 0; k < 512; ++k)
                        hex += {digits[b >> 4], digits[b & 15]};
                    return hex;
                }() +
                "\n";
    }
    // The 5 exchanges besides the packets are the open, the claim, the command, the release and
    // the close.
    return text + "usb-release 001/002 0 ok\nusb-close 001/002\nend " + std::to_string(packets + 5) + "\n";
}

// The USB script reading a long session from its file, plain or zstd, as the
// replayer inside the program does: every packet in order with its bytes and
// pause, and a program that stops reading near the end is told at the right
// exchange and line although the packets it read long before are forgotten.
TEST_F(Files, LongUsbSessionPlaysFromItsFileToTheRightExchange)
{
    constexpr std::size_t kPackets = 3000;
    const std::string text = long_usb_session(kPackets);
    // Cutting the text by length and not at a line end lets the second frame start wherever that
    // falls.
    const std::size_t third = text.size() / 3;
    const std::pair<std::string, std::string> files[] = {
        {"long.vks", text},
        {"long.vks.zst", zstd_frame(text.substr(0, third)) + zstd_frame(text.substr(third))},
    };
    // The host reads all but the last five packets and 100 bytes: it is in
    // packet kPackets - 6, exchange kPackets - 2, at byte 412.
    const std::size_t total = kPackets * 512, tail = 5 * 512 + 100;
    const std::string at = "divergence at exchange " + std::to_string(kPackets - 2) + " (line " +
                           std::to_string(kPackets) + "): the program ";
    // The program can be caught in two ways: it writes something else while replies are still
    // unread, or it ends without reading them. Both must point at the same exchange and line.
    for (const bool writes_stop : {true, false})
        for (const auto &[name, bytes] : files) {
            SessionFile f;
            ParseError e;
            // Without keep_exchanges the session holds only its header data. The exchanges are
            // counted and have to be streamed through exchanges().
            ASSERT_TRUE(f.open(write(name, bytes), 128, &e, true, /*keep_exchanges=*/false)) << name << ": " << e.reason;
            EXPECT_TRUE(f.session().exchanges.empty()) << name;
            EXPECT_EQ(kPackets + 5, f.exchange_count()) << name;
            // The script gets the device declarations from the session, a function that opens a
            // stream of exchanges, and one that fetches a payload. Both lambdas refer to f, so f
            // must outlive the script; being declared first, it is destroyed last.
            vk::replay::UsbScript script(
                f.session(), [&f] { return f.exchanges(); }, [&f](const vk::session::Exchange &x) { return f.payload(x); },
                false);
            auto &d = script.devices().at(0);
            d.advance();
            vk::replay::UnitSeen seen;
            seen.claims = 1;
            // A false result means the write agrees with the recording. The claim count set just
            // before matches the one claim recorded ahead of the command.
            ASSERT_FALSE(d.bulk_out(Bytes{'S', 'C', 'A', 'N'}, seen)) << name;
            d.advance();
            std::size_t handed = 0, turns = 0;
            // next_turn() gives null when the scanner has nothing more to send. take_turn() runs
            // in the loop step, after the body has finished with the turn.
            for (const vk::replay::ScannerTurn *t; (t = d.next_turn()); d.take_turn(), ++turns) {
                // The index counts exchanges from 0 while reports count from 1: packet 0 is
                // exchange 4 and has index 3.
                ASSERT_EQ(4 + turns - 1, t->index) << name;
                EXPECT_EQ(turns % 100 == 99 ? 60 : 0, t->delay.count()) << name << " packet " << turns;
                const Bytes b = f.payload(t->exchange);
                ASSERT_EQ(Bytes(512, static_cast<std::uint8_t>(turns % 251)), b) << name << " packet " << turns;
                // The last argument is how much the host has left unread before this packet. It
                // stays 0 up to packet 2994, is 100 at packet 2995 and 2148 at the last one, so
                // handed may be increased only after the call. With the last 512 bytes that makes
                // the 2660 set as pending below.
                d.handed(*t, b.size(), handed - std::min(handed, total - tail));
                handed += b.size();
            }
            ASSERT_EQ(kPackets, turns) << name;
            seen.in_pending = tail;
            seen.releases = 1;
            // Either call must return a divergence here, as the unread bytes make both the early
            // write and the early end disagree with the recording.
            const auto dv = writes_stop ? d.bulk_out(Bytes{'S', 'T', 'O', 'P'}, seen) : d.unplayed(seen, false);
            ASSERT_TRUE(dv) << name;
            const std::string report = vk::session::format_divergence(*dv, "s.vks");
            const std::string want =
                at + (writes_stop ? "stopped after 412 of the 512 bytes of exchange " + std::to_string(kPackets - 2) +
                                        " (line " + std::to_string(kPackets) + ") and wrote STOP"
                                  : "left 2660 bytes of the scanner's replies on 001/002 unread");
            EXPECT_NE(std::string::npos, report.find(want)) << name << ": " << report;
        }
}
