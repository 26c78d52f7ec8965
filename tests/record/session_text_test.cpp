// The session text: what is written reads back the same, and what is broken
// is refused with its line and the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "record/session/divergence.h"
#include "record/session/hex.h"
#include "record/session/session.h"
#include "record/session/text_escape.h"

using namespace vk::session;

namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value: a bad address is
// reported as a failure, and the caller still gets a number and goes on.
std::uint32_t ip(const char *text)
{
    std::uint32_t a = 0;
    EXPECT_TRUE(parse_ipv4(text, &a)) << text;
    return a;
}

// Gives an exchange with only its kind set. Fields a test leaves alone keep their defaults, which
// is what the round trip needs: a value set in a field that the kind's line doesn't write would be
// lost in the text, and the sessions would differ.
Exchange ex(Kind k)
{
    Exchange e;
    e.kind = k;
    return e;
}

// One exchange of every kind, with the fields each writes.
Session every_kind()
{
    Session s;
    // Comments are held without their mark: this one stands in the text as '# recorded from: a
    // test'.
    s.comments = {"recorded from: a test"};
    s.host_address = ip("192.168.7.10");
    s.host_prefix = 23;
    s.scanners = {{ip("192.168.7.20"), {0x4e, 0x45, 0x54, 0x43, 0x20}}, {ip("192.168.6.1"), {}}};
    UsbDevice u;
    u.device = "003/017";
    u.vendor = 0x3322;
    u.product = 0x0a10;
    // Bit 7 of a USB endpoint address is the direction: 0x83 is endpoint 3 towards the host, 0x04
    // is endpoint 4 away from it.
    u.in_endpoint = 0x83;
    u.out_endpoint = 0x04;
    u.packet_size = 64;
    // The value is a blank, SN, one backslash, 1 and a blank. The blanks at the ends and the
    // backslash have to be escaped: a line that ends in white space is refused, and a bare
    // backslash would be read as the start of an escape.
    u.serial = " SN\\1 ";
    u.device_id = "MFG:QM;MDL:QM F410TKJv;";
    s.usb = {u};

    Exchange e = ex(Kind::UdpOut);
    e.channel = 1, e.peer = ip("255.255.255.255"), e.peer_port = 53550, e.bytes = {0x4e, 0x10};
    s.exchanges.push_back(e);
    e = ex(Kind::UdpIn);
    e.channel = 1, e.peer = ip("192.168.7.20"), e.peer_port = 53550, e.pause_ms = 120, e.bytes = {0x20};
    s.exchanges.push_back(e);
    // Channel 2 is refused and not used again. Channel 3 connects and carries the TCP exchanges
    // below, which must come after it, since the reader refuses a connection number that no
    // tcp-connect line has introduced.
    e = ex(Kind::TcpConnect);
    e.channel = 2, e.peer = ip("192.168.7.20"), e.peer_port = 53550, e.result = vk::session::Result::parse("ECONNREFUSED");
    s.exchanges.push_back(e);
    e = ex(Kind::TcpConnect);
    e.channel = 3, e.peer = ip("192.168.7.20"), e.peer_port = 53550;
    s.exchanges.push_back(e);
    e = ex(Kind::TcpOut);
    e.channel = 3, e.bytes = {1, 2, 3};
    s.exchanges.push_back(e);
    e = ex(Kind::TcpIn);
    e.channel = 3, e.pause_ms = 2500, e.bytes = {0xff};
    s.exchanges.push_back(e);
    e = ex(Kind::TcpEof);
    e.channel = 3, e.pause_ms = 60;
    s.exchanges.push_back(e);
    e = ex(Kind::TcpReset);
    e.channel = 3;
    s.exchanges.push_back(e);
    e = ex(Kind::TcpClose);
    e.channel = 3;
    s.exchanges.push_back(e);
    // The close comes before the claim, string, control and bulk exchanges on the same device. The
    // text must still be read, so this order also pins down that the reader asks for a declared
    // device, not for an open one.
    for (Kind k : {Kind::UsbOpen, Kind::UsbClose}) {
        e = ex(k);
        e.device = "003/017";
        s.exchanges.push_back(e);
    }
    e = ex(Kind::UsbClaim);
    e.device = "003/017", e.number = 1, e.result = vk::session::Result::Busy;
    s.exchanges.push_back(e);
    e = ex(Kind::UsbRelease);
    e.device = "003/017", e.number = 1;
    s.exchanges.push_back(e);
    e = ex(Kind::UsbString);
    // The blank inside the text can stay as it is, while the control byte at the end has to go
    // through an escape.
    e.device = "003/017", e.number = 3, e.text = "SN 1\x01";
    s.exchanges.push_back(e);
    e = ex(Kind::UsbControl);
    // A short answer: 80 bytes were asked for and 2 came, so count matches the bytes held and not
    // the setup length. Bit 7 of the request type marks data towards the host.
    e.device = "003/017", e.request_type = 0xc0, e.request = 0x71, e.setup_length = 80, e.count = 2, e.bytes = {9, 9};
    s.exchanges.push_back(e);
    e = ex(Kind::UsbControl);
    // A request with data towards the device that fails: its 12 bytes are kept although the result
    // is an error. Value and index have four different digits each, so swapped fields or lost
    // leading digits would show in the comparison.
    e.device = "003/017", e.request_type = 0x40, e.request = 0x70, e.value = 0x1234, e.index = 0xabcd,
    e.setup_length = 12, e.result = vk::session::Result::Pipe, e.bytes = std::vector<std::uint8_t>(12, 7);
    s.exchanges.push_back(e);
    e = ex(Kind::UsbBulkOut);
    // A partial write: 3 bytes were offered and 2 taken. The reverse, a count above the number of
    // bytes, is refused by the reader.
    e.device = "003/017", e.number = 4, e.count = 2, e.bytes = {5, 6, 7};
    s.exchanges.push_back(e);
    e = ex(Kind::UsbBulkIn);
    // A read that fails and holds no bytes, followed by one that delivers 1 byte of the 64 asked
    // for after a pause.
    e.device = "003/017", e.number = 0x83, e.length = 64, e.result = vk::session::Result::Timeout;
    s.exchanges.push_back(e);
    e = ex(Kind::UsbBulkIn);
    e.device = "003/017", e.number = 0x83, e.length = 64, e.pause_ms = 4000, e.bytes = {1};
    s.exchanges.push_back(e);
    return s;
}

} // namespace

TEST(SessionText, EveryKindReadsBackAsWritten)
{
    const Session s = every_kind();
    const std::string text = format_session(s);
    Session back;
    ParseError err;
    // ASSERT, because comparing a session that was read only in part would bury the real reason
    // under a long list of differences.
    ASSERT_TRUE(parse_session(text, &back, &err)) << err.line << ": " << err.reason << "\n" << text;
    // Line numbers come from the reader and not from the session built above. Each is checked to
    // be set, then cleared so that it can't make the comparison below fail.
    for (auto &e : back.exchanges) {
        EXPECT_GT(e.line, 0);
        e.line = 0;
    }
    EXPECT_EQ(s, back) << text;
    // Writing the session that was read must give the same text again, so the format has one
    // spelling for this content.
    EXPECT_EQ(text, format_session(back));
}

// Every refusal of the reader, both versions, in one table.
TEST(SessionText, BrokenTextIsRefusedWithLineAndReason)
{
    const std::string kDev = "usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n";
    const std::string h = "vksession 1\n" + kDev;
    const std::string h2 = "vksession 2\n" + kDev;
    // The limit counts the line without its line end. 'usb-in 001/002 81 4194304 ok ' is 29
    // characters, so 4194304 - 28 digits make a line one byte too long, and 4194304 - 29 digits
    // make one of exactly the limit.
    const std::string too_long = "the line is longer than 4194304 bytes, the most a session line holds";
    struct Case {
        // The line that must be blamed, counted from 1; an empty text has no line and gives 0.
        int line;
        // Compared as a whole, so a change to the wording of a message in the reader needs the
        // same change here.
        std::string reason;
    };
    // Each row pairs a text with the refusal it must get. Texts with a NUL are built with an
    // explicit length, since a plain literal would end at the NUL. The literal after \x01 is split
    // because a hex escape takes in every hex digit that follows, and the b would become part of
    // it. Faults known only at the end of the text have their own lines: a wrong count is blamed
    // on the 'end' line, a serial without a device on the serial's line.
    const std::vector<std::pair<std::string, Case>> cases = {
        {"", {0, "not a session file: it is empty"}},
        {"vksession 1", {1, "the line is cut short (no line end): the file was truncated"}},
        {"VKSESSION 1\nend 0\n", {1, "not a session file: the first line must be 'vksession 2'"}},
        {"vksession 3\nend 0\n", {1, "session version 3 is not supported (versions 1 to 2 are)"}},
        {"vksession 1\n", {2, "the file ends without its 'end' line: it was cut short"}},
        {h + "usb-out 001/002 02 ok 2 0a0\nend 1\n", {3, "hex payload has an odd number of digits (3)"}},
        {h + "usb-out 001/002 02 ok 2 0a0g\nend 1\n", {3, "hex payload has 'g' at digit 4"}},
        {h + "usb-out 001/002 02 ok 3 0a0b\nend 1\n", {3, "count 3 is more than the 2 bytes written"}},
        {h + "usb-in 001/002 81 1 ok 0a0b\nend 1\n", {3, "2 bytes delivered to a read of 1"}},
        {h + "usb-in 001/002 81 8 wobbly\nend 1\n", {3, "unknown result 'wobbly'"}},
        {h + "usb-out 001/003 02 ok 0\nend 1\n", {3, "usb device 001/003 is not declared (no 'usb device' line)"}},
        {h + "usb-out 1/2 02 ok 0\nend 1\n", {3, "bad USB device '1/2' (BBB/DDD, e.g. 001/002)"}},
        {h + "usb-ctrl 001/002 c0 71 0000 0000 0001 2 0a0b\nend 1\n",
         {3, "control data of 2 bytes is longer than its length 1"}},
        {h + "tcp-out 4 00\nend 1\n", {3, "connection 4 has no tcp-connect before it"}},
        {h + "tcp-connect 4 10.0.0.2 ok\ntcp-connect 4 10.0.0.2 ok\nend 2\n", {4, "connection 4 is connected twice"}},
        {h + "tcp-connect 4 10.0.0.300 ok\nend 1\n", {3, "bad IPv4 address '10.0.0.300'"}},
        {h + "tcp-in 4 +x 00\nend 1\n", {3, "bad pause 'x' (0 to 86400000)"}},
        {h + "tcp-connect 4 10.0.0.2 ok\ntcp-in 4 +2000000000 00\nend 2\n", {4, "bad pause '2000000000' (0 to 86400000)"}},
        {h + "usb-claim 001/002 256 ok\nend 1\n", {3, "bad interface '256' (0 to 255)"}},
        {h + "tcp-close 4 extra\nend 1\n", {3, "expected 'tcp-close CONNECTION'"}},
        {h + "tcp-sideways 1\nend 1\n", {3, "unknown line 'tcp-sideways'"}},
        {h + "usb-close 001/002 \nend 1\n", {3, "the line ends in white space"}},
        {h + "usb-close 001/002\nend 2\n", {4, "'end' counts 2 exchanges, the file holds 1"}},
        {h + "end 0\nusb-close 001/002\n", {4, "text after the 'end' line"}},
        {h + "usb-close 001/002\nnet scanner 10.0.0.2\nend 1\n", {4, "device lines belong before the first exchange"}},
        {h + "usb serial 001/009 X\nend 0\n", {3, "usb serial for 001/009 before its 'usb device' line"}},
        {h + "usb serial 001/002 A\\x4\nend 0\n", {3, "broken escape at column 2 of the text"}},
        {h + "usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\nend 0\n",
         {3, "usb device 001/002 is declared twice"}},
        {h + "net scanner 10.0.0.2\nnet scanner 10.0.0.2\nend 0\n", {4, "scanner 10.0.0.2 is declared twice"}},
        {"vksession 1\nusb device 001/002 vendor=3322 product=10a10 in=81 out=02 packet=512\nend 0\n",
         {2, "bad product '10a10' (0 to ffff, hex)"}},
        {"vksession 1\nusb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=0\nend 0\n",
         {2, "bad packet size '0' (1 to 65535)"}},
        // Quoted pieces are escaped and cut, so that a message stays one
        // readable line whatever the file holds.
        {h + std::string("usb-out 001/002 02 ok 2 0a\0b\nend 1\n", 31), {3, "the line holds a NUL byte at column 27 (a session is text)"}},
        {h + "usb-out 001/002 02 ok 2 0a\x01" "b\nend 1\n", {3, "hex payload has '\\x01' at digit 3"}},
        {h + "usb-in 001/002 81 8 \x1b[2J\nend 1\n", {3, "unknown result '\\x1b[2J'"}},
        {h + std::string(5000, 'z') + "\nend 1\n",
         {3, "unknown line '" + std::string(80, 'z') + "... (5000 bytes)'"}},
        {"vksession 1\r\nend 0\r\n", {1, "the file has CRLF line ends (line 1)"}},
        {h + "usb-close 001/002\r\nend 1\n", {3, "the line ends in white space"}},
        // Version 2: no 'end' needed, 'died' ends it, header lines anywhere.
        {h2 + "usb-open 001/002 ok\ndied SIGSEGV\nusb-close 001/002\n", {5, "text after the 'died' line"}},
        {h2 + "died SIGSEGV\nend 0\n", {4, "text after the 'died' line"}},
        {h2 + "died segv\n", {3, "bad signal name 'segv' (SIGNAME, e.g. SIGSEGV)"}},
        {h2 + "died\n", {3, "expected 'died SIGNAME'"}},
        {h2 + "usb-open 001/002 ok\nusb-clo", {4, "the line is cut short (no line end): the file was truncated"}},
        {"vksession 2\nusb serial 001/009 X\n" + kDev, {2, "usb serial or device-id for 001/009 without a 'usb device' line in the file"}},
        {h2 + "usb-open 001/009 ok\nusb-close 001/009\n", {3, "usb device 001/009 is not declared (no 'usb device' line)"}},
        // Version 1 keeps its rules: 'end' required, no 'died', header first.
        {"vksession 1\n" + kDev + "usb-open 001/002 ok\n", {4, "the file ends without its 'end' line: it was cut short"}},
        {"vksession 1\n" + kDev + "died SIGSEGV\n", {3, "unknown line 'died'"}},
        {"vksession 1\nusb-open 001/002 ok\n" + kDev + "end 1\n", {2, "usb device 001/002 is not declared (no 'usb device' line)"}},
        // The longest line, and text that is no text: named at their line
        // before they are held whole. A comment of any length is skipped.
        {h2 + "usb-in 001/002 81 4194304 ok " + std::string(4194304 - 28, '0') + "\n", {3, too_long}},
        // One byte shorter is the longest line: judged for what it holds.
        {h2 + "usb-in 001/002 81 4194304 ok " + std::string(4194304 - 29, '0') + "\n",
         {3, "hex payload has an odd number of digits (4194275)"}},
        {h2 + "usb-close 001/002\nusb-close " + std::string(5u << 20, '0'), {4, too_long}},
        {"vksession 2" + std::string(5u << 20, ' ') + "\n", {1, too_long}},
        {std::string(1000, '\0'), {1, "the line holds a NUL byte at column 1 (a session is text)"}},
        {h2 + "# " + std::string(5u << 20, '#') + "\nusb-close 001/002\n" + std::string("us\0b-close\n", 11),
         {5, "the line holds a NUL byte at column 3 (a session is text)"}},
        {h2 + "# " + std::string(5u << 20, '#') + "\nusb-clo", {4, "the line is cut short (no line end): the file was truncated"}},
    };
    for (const auto &[text, c] : cases) {
        Session s;
        // Fresh for each row, so that a line or reason left by the row before can't pass for this
        // one's.
        ParseError err;
        EXPECT_FALSE(parse_session(text, &s, &err)) << text;
        EXPECT_EQ(c.line, err.line) << text;
        EXPECT_EQ(c.reason, err.reason) << text;
    }
}

TEST(SessionText, CommentsAndBlankLinesAreSkipped)
{
    Session s;
    ParseError err;
    // The 2 on the 'end' line counts exchanges alone: comments, blank lines and the scanner line
    // are left out.
    ASSERT_TRUE(parse_session("vksession 1\n# made by hand\n\nnet scanner 10.0.0.2\n# note\ntcp-connect 1 10.0.0.2 ok\n"
                              "\ntcp-close 1\nend 2\n",
                              &s, &err))
        << err.line << ": " << err.reason;
    // The comment right under the version line is kept, while '# note' after the scanner line is
    // dropped.
    EXPECT_EQ(std::vector<std::string>{"made by hand"}, s.comments);
    ASSERT_EQ(2u, s.exchanges.size());
    // Skipped lines still count. The connect is the sixth line of the text and the close the
    // eighth, so a message points to the place an editor shows.
    EXPECT_EQ(6, s.exchanges[0].line);
    EXPECT_EQ(8, s.exchanges[1].line);
}

TEST(SessionText, FreeTextEscapes)
{
    // Pairs of raw text and its written form, checked in both directions. A blank is escaped at
    // the ends only; inside the text it stays. The backslash is always escaped, which keeps the
    // way back unambiguous.
    const std::pair<std::string, std::string> cases[] = {
        {"MDL:QM F410TKJv;", "MDL:QM F410TKJv;"},
        {" lead and trail ", "\\x20lead and trail\\x20"},
        {"back\\slash", "back\\x5cslash"},
        {std::string("nul\0byte\xff", 9), "nul\\x00byte\\xff"},
    };
    for (const auto &[raw, text] : cases) {
        EXPECT_EQ(text, escape_text(raw));
        std::string back;
        std::size_t bad = 0;
        EXPECT_TRUE(unescape_text(text, &back, &bad)) << text;
        EXPECT_EQ(raw, back);
    }
}

TEST(SessionText, MessageTextIsEscapedAndCut)
{
    // Up to 80 shown characters are kept, counted after escaping, while the size in brackets is
    // that of the raw text. In the last row the raw text is 80 bytes, but the NUL takes four
    // characters: 78 + 4 = 82 is over the limit, so the cut falls before it.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {std::string("nul\0cr\rlf\n\x7f\xff\\", 13), "nul\\x00cr\\rlf\\x0a\\x7f\\xff\\x5c"},
        {std::string(80, 'a'), std::string(80, 'a')},
        {std::string(81, 'a'), std::string(80, 'a') + "... (81 bytes)"},
        // Never cut inside an escape: 78 characters and a NUL's four do not fit.
        {std::string(78, 'a') + std::string(1, '\0') + "b", std::string(78, 'a') + "... (80 bytes)"},
    };
    for (const auto &[raw, shown] : cases)
        EXPECT_EQ(shown, message_text(raw));
}

TEST(SessionText, HexDiffMarksTheFirstDifference)
{
    // The expected diff is compared to the blank, so the marks must stand exactly under the
    // differing byte. Running out of bytes counts as a difference at that position (byte 0 for an
    // empty actual), and equal inputs get no line of marks.
    struct Case {
        Bytes expected, actual;
        std::string diff;
    };
    Bytes long_a(40), long_b(40);
    for (std::size_t i = 0; i < 40; ++i)
        long_a[i] = long_b[i] = static_cast<std::uint8_t>(i);
    // The only difference, in the middle of 40 bytes. The diff then shows 24 bytes, from 8 before
    // it (byte 12, 0c) to byte 35 (23), with dots at both ends for what is left out.
    long_b[20] = 0xee;
    const Case cases[] = {
        {{1, 2}, {1, 3},
         "  expected (2 bytes): 01 02\n"
         "  actual   (2 bytes): 01 03\n"
         "                         ^^ first difference at byte 1\n"},
        {{1, 2}, {},
         "  expected (2 bytes): 01 02\n"
         "  actual   (0 bytes): (nothing)\n"
         "                      ^^ first difference at byte 0\n"},
        {{1, 2}, {1, 2}, "  expected (2 bytes): 01 02\n  actual   (2 bytes): 01 02\n"},
        {long_a, long_b,
         "  expected (40 bytes): ... 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 ...\n"
         "  actual   (40 bytes): ... 0c 0d 0e 0f 10 11 12 13 ee 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 ...\n"
         "                                                   ^^ first difference at byte 20\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.diff, hex_diff(c.expected, c.actual));
}

TEST(SessionText, ReportNamesExchangeAndLineWhenThereAreSome)
{
    Divergence d;
    // With nothing else set, the report is one line: no exchange, no line number and no bytes.
    d.what = "the program sent a 12-byte request that the session holds no answer to";
    EXPECT_EQ("vksim replay: s.vks: divergence: " + d.what + "\n", format_divergence(d, "s.vks"));
    d.exchange = 7;
    d.line = 12;
    // This flag asks for the bytes to be shown. Both sides are equal here, so the diff ends
    // without marks, and a single byte is written as '1 byte'.
    d.bytes = true;
    d.expected = {1};
    d.actual = {1};
    EXPECT_EQ("vksim replay: s.vks: divergence at exchange 7 (line 12): " + d.what +
                  "\n  expected (1 byte): 01\n  actual   (1 byte): 01\n",
              format_divergence(d, "s.vks"));
}

// A TCP send or receive goes into lines of at most kMaxTcpPayloadBytes:
// the same bytes in order, the pause on the first line only, and an
// exchange without bytes (an end of stream) as one line.
TEST(SessionText, TcpBytesAreSplitIntoLinesOfAtMostTheirLimit)
{
    constexpr std::size_t kMost = kMaxTcpPayloadBytes;
    // Sizes around the limit: nothing, one byte, exactly full, one byte over, and two and a half
    // lines. They must give 1, 1, 1, 2 and 3 lines.
    for (const std::size_t size : {std::size_t(0), std::size_t(1), kMost, kMost + 1, 2 * kMost + kMost / 2}) {
        Exchange e;
        e.kind = Kind::TcpIn;
        e.channel = 3;
        e.pause_ms = 70;
        // i * 31 alone would repeat every 256 bytes, and lines in the wrong order could go
        // unnoticed. The second term breaks the repeat: byte 0 is 0 and byte 256 is 1.
        for (std::size_t i = 0; i < size; ++i)
            e.bytes.push_back(static_cast<std::uint8_t>(i * 31 + i / 251));
        // Copied before the split, so that the comparison at the end doesn't depend on what
        // happens to e.
        const Bytes all = e.bytes;
        std::vector<Exchange> lines;
        put_tcp_lines(e, [&](Exchange line) { lines.push_back(std::move(line)); });
        // The size divided by the limit, rounded up, but at least 1, because an exchange without
        // bytes still needs its line.
        ASSERT_EQ(std::max<std::size_t>(1, (size + kMost - 1) / kMost), lines.size()) << size;
        Bytes joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_LE(lines[i].bytes.size(), kMost) << size;
            EXPECT_EQ(Kind::TcpIn, lines[i].kind) << size;
            EXPECT_EQ(3, lines[i].channel) << size;
            // A pause repeated on later lines would make one wait of 70 count several times.
            EXPECT_EQ(i == 0 ? 70u : 0u, lines[i].pause_ms) << size << ", line " << i;
            joined.insert(joined.end(), lines[i].bytes.begin(), lines[i].bytes.end());
        }
        EXPECT_EQ(all, joined) << size;
    }
}
