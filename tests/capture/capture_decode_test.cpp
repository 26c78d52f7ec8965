// The judgements of capture bytes: link, IPv4, TCP and UDP headers, the
// usbmon and USBPcap headers, TCP reassembly, and the importers that make
// exchanges of them. Packets come from the exporter (a session written as
// frames), then are reordered, duplicated, cut or dropped here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "record/capture/capture_import.h"
#include "record/capture/byte_order.h"
#include "record/capture/session_export.h"
#include "record/capture/tcp_reassembly.h"
#include "record/capture/usb_packet.h"

namespace vk::session {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Exchange. The text stops at 120 characters because an exchange can carry thousands of bytes
// and would bury the rest of a failure message.
void PrintTo(const Exchange &e, std::ostream *os)
{
    *os << format_exchange(e).substr(0, 120) << " (line " << e.line << ")";
}
} // namespace vk::session

using namespace vk::capture;
using vk::session::Exchange;
using vk::session::Kind;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One captured packet as the tests pass it around: the time stamp in nanoseconds and the whole
// link-layer frame. Its place in a vector gives its packet number, counted from 1, so index 0 is
// packet 1.
struct Frame {
    std::uint64_t time_ns;
    Bytes bytes;
};

// A text that does not parse fails the running test through EXPECT_TRUE but does not stop it. The
// variable starts at 0, so no uninitialised value is returned.
std::uint32_t ip(const char *text)
{
    std::uint32_t a = 0;
    EXPECT_TRUE(vk::session::parse_ipv4(text, &a));
    return a;
}

// Repeatable test data in which a misplaced block shows up. Multiplying by 7 alone repeats every
// 256 bytes, so the higher bits of the index are mixed in: with seed 2, byte 0 is 2, while byte
// 256 is 0x702 ^ 1, cut to 3. Different seeds keep the two directions of a connection apart.
Bytes pattern(std::size_t n, unsigned seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 7 + seed) ^ (i >> 8));
    return b;
}

// Builds one network exchange with its result left at the default. A refused connect and the like
// are set by the caller afterwards.
Exchange ex(Kind k, int channel, Bytes bytes = {}, const char *peer = "10.77.0.2")
{
    Exchange e;
    e.kind = k;
    e.channel = channel;
    e.bytes = std::move(bytes);
    // Only these three kinds are given a peer address and port. The other kinds on a connection
    // are tied to it by their channel number, and filling in a peer there would make them differ
    // from the imported ones.
    if (k == Kind::TcpConnect || k == Kind::UdpOut || k == Kind::UdpIn) {
        e.peer = ip(peer);
        e.peer_port = vk::session::kScannerPort;
    }
    return e;
}

// A network session: discovery, a connection with a command and a long
// reply, the scanner's end and the host's close.
vk::session::Session net_session(std::size_t reply_bytes = 20000)
{
    // The order of the exchanges is relied on by index elsewhere: 0 and 1 are the discovery
    // request and its answer, 2 the connect, 3 the command, 4 the long reply, 5 the scanner's end
    // and 6 the host's close. Inserting one in the middle breaks the tests that change exchange 2
    // or 4, or cut the list to three.
    vk::session::Session s;
    s.host_address = ip("10.77.0.1");
    Bytes reply(80, 0);
    std::memcpy(reply.data(), "NETC\x20", 5);
    std::memcpy(reply.data() + 16, "QM F410TKJv", 11);
    // The same 80 bytes go into the header's scanner entry and into the UdpIn exchange, since an
    // import rebuilds the header entry from the answer it sees in the capture.
    s.scanners.push_back({ip("10.77.0.2"), reply});
    Bytes request = {'N', 'E', 'T', 'C', 0x10, 0, 0, 0, 1, 2, 3, 4};
    s.exchanges.push_back(ex(Kind::UdpOut, 1, request, "255.255.255.255"));
    s.exchanges.push_back(ex(Kind::UdpIn, 1, reply));
    Exchange c = ex(Kind::TcpConnect, 1);
    c.result = vk::session::Result::Ok;
    s.exchanges.push_back(c);
    s.exchanges.push_back(ex(Kind::TcpOut, 1, pattern(16, 1)));
    // Seed 2 is repeated by the test that compares the imported stream with pattern(50000, 2), so
    // the two have to change together.
    s.exchanges.push_back(ex(Kind::TcpIn, 1, pattern(reply_bytes, 2)));
    s.exchanges.push_back(ex(Kind::TcpEof, 1));
    s.exchanges.push_back(ex(Kind::TcpClose, 1));
    return s;
}

std::vector<Frame> frames_of(const vk::session::Session &s)
{
    // Runs the exporter and collects its frames in the order it emits them. The callback gets only
    // a view of the bytes, so each frame is copied to outlive the call. The exporter's notes are
    // dropped.
    std::vector<Frame> out;
    std::vector<std::string> notes;
    export_session(s, [&](std::uint64_t t, ByteSpan f) { out.push_back({t, Bytes(f.begin(), f.end())}); }, &notes);
    return out;
}

// What the two passes leave behind. The header comes from the survey, while the exchanges,
// summary, cut flag and closing line come from the writer. After a refused plan only the error and
// perhaps the header are filled, and ok stays false.
struct Imported {
    bool ok = false;
    std::string error;
    vk::session::Session header;
    std::vector<Exchange> exchanges;
    std::vector<std::string> summary;
    bool cut = false;
    std::string closing; // the session's last line
};

// Both passes of an import over frames of one link type.
Imported import(int link, const std::vector<Frame> &frames, ImportOptions options = {})
{
    // The survey reads all frames first and throws its exchanges away, since who the host or the
    // device is can depend on later packets. Its plan() then sets up the options for the writer,
    // which reads the same frames again from packet 1.
    Imported r;
    CaptureImporter survey(link, options, [](const Exchange &) {});
    std::uint64_t n = 0;
    // The original length passed along equals the frame's own size, so a frame shortened by a test
    // does not look truncated in its record. The shortfall can show only against the lengths in
    // the packet's headers.
    for (const auto &f : frames)
        survey.packet(++n, f.time_ns, f.bytes, static_cast<std::uint32_t>(f.bytes.size()));
    survey.finish();
    // Starts out empty and is filled by plan(). The caller's options reach the writer by this way
    // alone, so a choice such as allow_gaps has to survive planning.
    ImportOptions second;
    if (!survey.plan(&second, &r.header, &r.error))
        return r;
    CaptureImporter writer(link, second, [&](const Exchange &e) { r.exchanges.push_back(e); });
    n = 0;
    for (const auto &f : frames)
        writer.packet(++n, f.time_ns, f.bytes, static_cast<std::uint32_t>(f.bytes.size()));
    writer.finish();
    r.summary = writer.summary();
    // Read only after finish(), since a connection or transfer still open at the end is judged
    // there.
    r.ok = !writer.failed();
    r.error = writer.error();
    r.cut = writer.cut();
    r.closing = writer.closing_line(r.exchanges.size());
    return r;
}

// The session an import writes, read back: false with the reader's
// refusal in *why.
bool reads_back(const Imported &r, vk::session::Session *back, std::string *why)
{
    // Puts the session file together as text: header, one line for each exchange, then the closing
    // line. For a cut session the closing line is empty, so the text has no end line and the
    // parser reports the ending as Cut.
    std::string text = vk::session::format_header(r.header);
    for (const auto &e : r.exchanges)
        text += vk::session::format_exchange(e) + "\n";
    text += r.closing;
    vk::session::ParseError error;
    if (vk::session::parse_session(text, back, &error))
        return true;
    *why = std::to_string(error.line) + ": " + error.reason;
    return false;
}

// The summary's lines, one a line.
std::string said(const Imported &r)
{
    std::string out;
    for (const auto &l : r.summary)
        out += l + "\n";
    return out;
}

// The first exchange of a kind (null: none).
const Exchange *first_of(const std::vector<Exchange> &xs, Kind kind)
{
    // The pointer leads into the vector passed in, so it holds only as long as that vector lives
    // and is not changed.
    const auto it = std::find_if(xs.begin(), xs.end(), [&](const Exchange &e) { return e.kind == kind; });
    return it == xs.end() ? nullptr : &*it;
}

// The bytes of one kind on one connection, joined.
Bytes stream(const std::vector<Exchange> &xs, Kind kind)
{
    // Exchanges are chosen by kind alone and their channels are not compared, so the result is one
    // stream only for a session with a single connection. How the bytes were split over exchanges
    // no longer matters after joining.
    Bytes out;
    for (const auto &e : xs)
        if (e.kind == kind)
            out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    return out;
}

// The exchanges as a session file has them.
std::vector<std::string> texts(const std::vector<Exchange> &xs)
{
    // Comparing these texts checks just what a session file would record, and a mismatch prints as
    // readable lines. The whole-object comparison used in other tests is stricter where Exchange
    // holds more than its text.
    std::vector<std::string> out;
    for (const auto &e : xs)
        out.push_back(vk::session::format_exchange(e));
    return out;
}

std::vector<Kind> kinds(const std::vector<Exchange> &xs)
{
    // Runs of TcpIn shrink to one entry, because a long reply may arrive as any number of reads.
    // Repeats of other kinds are kept: TcpOut, TcpIn, TcpIn, TcpEof gives TcpOut, TcpIn, TcpEof,
    // but two TcpOut in a row stay two.
    std::vector<Kind> out;
    for (const auto &e : xs)
        if (out.empty() || out.back() != e.kind || e.kind != Kind::TcpIn)
            out.push_back(e.kind);
    return out;
}

// Ethernet frame -> the same IPv4 packet under another link header.
Bytes relinked(int link, const Bytes &ethernet)
{
    // Drops the 14 bytes of the Ethernet header. This needs an untagged frame, which is what the
    // exporter is taken to give. The local name hides the ip() helper inside this function.
    const Bytes ip(ethernet.begin() + 14, ethernet.end());
    Bytes out;
    switch (link) {
    case kLinkSll:
        // The 16-byte cooked header carries the protocol number, 0x0800 for IPv4, in its last two
        // bytes.
        out = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00};
        break;
    case kLinkSll2:
        // The 20-byte second version carries the same protocol number in its first two bytes, so a
        // decoder that mixes up the two layouts finds no IPv4 here.
        out = {0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
        break;
    case kLinkEthernet: // with a VLAN tag
        // Keeps the two addresses and puts the 4-byte tag before the type field, so the IPv4
        // packet starts at byte 18 and not at 14.
        out.assign(ethernet.begin(), ethernet.begin() + 12);
        out.insert(out.end(), {0x81, 0x00, 0x00, 0x05, 0x08, 0x00});
        break;
    // The raw link types have no header at all: the frame is the bare IPv4 packet.
    default:
        break;
    }
    out.insert(out.end(), ip.begin(), ip.end());
    return out;
}

} // namespace

// The untagged Ethernet import is the yardstick. Each other form carries the same packets at the
// same times, so exchanges, pauses and header have to come out equal. The Ethernet entry in the
// loop is no repeat of the yardstick, since relinked() adds a VLAN tag to it.
TEST(LinkHeaders, EveryNetworkLinkTypeGivesTheSamePackets)
{
    const auto eth = frames_of(net_session());
    const Imported plain = import(kLinkEthernet, eth);
    ASSERT_TRUE(plain.ok) << plain.error;
    for (int link : {kLinkEthernet, kLinkSll, kLinkSll2, kLinkRawIp, kLinkIpv4}) {
        std::vector<Frame> other;
        for (const auto &f : eth)
            other.push_back({f.time_ns, relinked(link, f.bytes)});
        const Imported r = import(link, other);
        ASSERT_TRUE(r.ok) << link << ": " << r.error;
        EXPECT_EQ(plain.exchanges, r.exchanges) << "link type " << link;
        EXPECT_EQ(plain.header, r.header) << "link type " << link;
    }
}

// Two ways of not decoding are kept apart. Skip is for a sound frame of another protocol, Bad for
// a damaged or unusable one. The damaged frames are made from one good broadcast, with the IPv4
// header at byte 14 and the UDP header at byte 34.
TEST(LinkHeaders, DamagedAndForeignFrames)
{
    const Bytes eth = frames_of(net_session()).front().bytes; // a UDP broadcast
    struct Case {
        const char *what;
        int link;
        Bytes frame;
        Decode expected;
    };
    Bytes arp = eth;
    // Type 0x0806 in place of 0x0800. Nothing else changes, so the type field alone has to decide
    // that the frame is skipped.
    arp[12] = 0x08, arp[13] = 0x06;
    Bytes fragment = eth;
    // The more-fragments bit lies in byte 6 of the IPv4 header. A fragment is Bad and not skipped,
    // because part of a payload would otherwise vanish without a word.
    fragment[14 + 6] = 0x20; // more fragments
    Bytes bad_ihl = eth;
    // The low half of this byte counts 4-byte words: 4 words make 16 bytes, less than the 20 an
    // IPv4 header needs.
    bad_ihl[14] = 0x44;
    Bytes ipv6_raw = {0x60, 0, 0, 0};
    Bytes bad_udp_length = eth;
    // Overwrites the high byte of the UDP length. The 12-byte request gives a length of 20
    // (0x0014), which now reads 0xff14, or 65300, far beyond the packet.
    bad_udp_length[14 + 20 + 4] = 0xff;
    // The cut sizes are chosen by layer: 10 bytes end inside the 14-byte Ethernet header, 30 leave
    // only 16 of the 20 IPv4 header bytes, and 8 and 12 fall short of the 16- and 20-byte cooked
    // headers.
    const Case cases[] = {
        {"empty", kLinkEthernet, {}, Decode::Bad},
        {"Ethernet cut in its header", kLinkEthernet, Bytes(eth.begin(), eth.begin() + 10), Decode::Bad},
        {"ARP", kLinkEthernet, arp, Decode::Skip},
        {"IPv4 cut in its header", kLinkEthernet, Bytes(eth.begin(), eth.begin() + 30), Decode::Bad},
        {"a fragment", kLinkEthernet, fragment, Decode::Bad},
        {"header length below 20", kLinkEthernet, bad_ihl, Decode::Bad},
        {"UDP length beyond the packet", kLinkEthernet, bad_udp_length, Decode::Bad},
        {"raw IPv6", kLinkRawIp, ipv6_raw, Decode::Skip},
        {"SLL cut", kLinkSll, Bytes(8, 0), Decode::Bad},
        {"SLL2 cut", kLinkSll2, Bytes(12, 0), Decode::Bad},
        {"a USB link type", kLinkUsbPcap, eth, Decode::Bad},
    };
    for (const auto &c : cases) {
        IpPacket p;
        std::string why;
        EXPECT_EQ(c.expected, decode_ip_frame(c.link, c.frame, &p, &why)) << c.what;
        // A Bad frame has to come with its reason. For a skipped one no text is demanded.
        if (c.expected == Decode::Bad) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }
}

// The payload length has to come from the packet's headers and not from the size of the frame, in
// both directions: extra bytes at the end are ignored, and absent ones set the cut flag while the
// frame still decodes as Ok.
TEST(LinkHeaders, PaddingIsNoPayloadAndAShortSnapLengthIsACut)
{
    const auto frames = frames_of(net_session());
    const Bytes &udp = frames.front().bytes; // 12-byte request
    Bytes padded = udp;
    // The frame grows from 54 bytes (14 + 20 + 8 + 12) to 64. The filler is not zero, so it would
    // be noticed if it got into the payload.
    padded.resize(udp.size() + 10, 0xee);
    IpPacket p;
    std::string why;
    ASSERT_EQ(Decode::Ok, decode_ip_frame(kLinkEthernet, padded, &p, &why));
    EXPECT_EQ(12u, p.payload.size());
    EXPECT_FALSE(p.cut);
    // The IPv4 header still states 40 bytes while only 36 are left.
    ASSERT_EQ(Decode::Ok, decode_ip_frame(kLinkEthernet, Bytes(udp.begin(), udp.end() - 4), &p, &why));
    EXPECT_TRUE(p.cut);
    // A data segment cut by the snap length is a gap in its stream.
    auto cut = frames;
    for (auto &f : cut)
        if (f.bytes.size() > 1000) {
            // Only the first large frame is shortened. The segments after it are whole, so the
            // stream goes on behind bytes that never came, and without allow_gaps the import has
            // to refuse.
            f.bytes.resize(200);
            break;
        }
    const Imported r = import(kLinkEthernet, cut);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(std::string::npos, r.error.find("missing from the capture")) << r.error;
}

// Whatever the order and overlap of the pieces, each byte has to be delivered once and in order,
// and the direction has to count as finished with no hole open. Pieces are half-open ranges of
// offsets into the data.
TEST(TcpReassembly, OrderDuplicatesOverlapsAndWrapAround)
{
    const Bytes data = pattern(5000, 9);
    struct Piece {
        std::size_t from, to;
    };
    struct Case {
        const char *what;
        std::uint32_t isn;
        std::vector<Piece> pieces;
    };
    // In the last case byte 0 has sequence number 0xfffff001, so byte 4095 has number 0. The piece
    // from 4000 to 5000 contains the wrap and arrives first, so it has to be seen as lying ahead
    // although its last numbers are smaller than the expected one.
    const Case cases[] = {
        {"in order", 1000, {{0, 1448}, {1448, 2896}, {2896, 5000}}},
        {"reversed", 1000, {{2896, 5000}, {1448, 2896}, {0, 1448}}},
        {"duplicated", 1000, {{0, 1448}, {0, 1448}, {1448, 5000}, {1448, 5000}}},
        {"overlapping", 1000, {{0, 2000}, {1000, 3000}, {2500, 5000}}},
        {"a longer copy after a shorter one waits", 1000, {{3000, 3500}, {3000, 5000}, {0, 3000}}},
        {"across the wrap of sequence numbers", 0xfffff000u, {{4000, 5000}, {0, 4000}}},
    };
    for (const auto &c : cases) {
        TcpDirection d;
        // The SYN takes one sequence number, which is why data offset 0 is sent as isn + 1 below.
        // The SYN counts as packet 1, and the first piece is packet 2.
        d.start(c.isn, 1);
        Bytes got;
        std::uint64_t packet = 1;
        for (const auto &p : c.pieces) {
            // Each piece that reaches the end of the data carries the FIN, so the repeated and
            // reversed cases also test a FIN that comes twice or first.
            const bool fin = p.to == data.size();
            auto gap = d.segment(static_cast<std::uint32_t>(c.isn + 1 + p.from),
                                 ByteSpan(data).subspan(p.from, p.to - p.from), fin, ++packet,
                                 [&](ByteSpan b, std::uint64_t) { got.insert(got.end(), b.begin(), b.end()); });
            EXPECT_FALSE(gap) << c.what;
        }
        EXPECT_EQ(data, got) << c.what;
        EXPECT_TRUE(d.finished()) << c.what;
        EXPECT_FALSE(d.open_hole()) << c.what;
    }
}

// A hole is a half-open range of sequence numbers with the packets on either side of it. Three
// things can reveal one: data beyond it, a FIN beyond it, or an acknowledgement of bytes that were
// not seen.
TEST(TcpReassembly, HolesNameTheirSequenceNumbersAndPackets)
{
    const Bytes data = pattern(3000, 3);
    auto none = [](ByteSpan, std::uint64_t) {};
    // A middle segment missing.
    TcpDirection d;
    d.start(100, 1);
    // Bytes 0 to 999 take numbers 101 to 1100, so 1101 comes next. The following piece starts at
    // 2101, which leaves 1101 up to but not including 2101 open. Packet number 3 is left out as
    // the lost one.
    d.segment(101, ByteSpan(data).subspan(0, 1000), false, 2, none);
    d.segment(2101, ByteSpan(data).subspan(2000, 1000), true, 4, none);
    auto gap = d.open_hole();
    ASSERT_TRUE(gap);
    EXPECT_EQ(1101u, gap->from);
    EXPECT_EQ(2101u, gap->to);
    EXPECT_EQ(2u, gap->after_packet);
    EXPECT_EQ(4u, gap->before_packet);
    Bytes after;
    // Giving up the hole delivers what waited behind it, without the missing bytes or any filler.
    // The FIN waited there too, so the direction is finished afterwards.
    d.skip([&](ByteSpan b, std::uint64_t) { after.insert(after.end(), b.begin(), b.end()); });
    EXPECT_EQ(Bytes(data.begin() + 2000, data.end()), after);
    EXPECT_TRUE(d.finished());
    // The last segment missing: the FIN (or the peer's acknowledgement) tells.
    TcpDirection f;
    f.start(100, 1);
    f.segment(101, ByteSpan(data).subspan(0, 1000), false, 2, none);
    // A FIN without data at number 3101 proves that 2000 more bytes were sent after 1101, though
    // no data came behind the hole.
    f.segment(1101 + 2000, {}, true, 5, none);
    ASSERT_TRUE(f.open_hole());
    EXPECT_EQ(3101u, f.open_hole()->to);
    TcpDirection a;
    a.start(100, 1);
    a.segment(101, ByteSpan(data).subspan(0, 1000), false, 2, none);
    // The acknowledgement covers 3000 bytes while only 1000 were seen, so the hole ends at 3101
    // with no later segment to show it.
    a.acknowledged(101 + 3000);
    ASSERT_TRUE(a.open_hole());
    EXPECT_EQ(3101u, a.open_hole()->to);
}

// Data behind a hole has to be held in memory until the hole is filled, so there must be a limit.
// Once it is reached, segment() returns the gap instead of storing more.
TEST(TcpReassembly, WaitingBehindAHoleIsBounded)
{
    TcpDirection d;
    d.start(0, 1);
    const Bytes chunk(64 * 1024, 1);
    std::optional<TcpGap> gap;
    // With the start number 0 the first byte is number 1, so leaving out 1448 bytes makes the
    // first chunk start at 1449 and the hole reach from 1 to 1449.
    std::uint32_t seq = 1 + 1448; // the first segment never comes
    // The loop bound keeps a reassembler without a limit from running on: 1000 chunks of 64 KiB
    // are about 62 MiB, and the gap has to be reported before that.
    for (int i = 0; i < 1000 && !gap; ++i, seq += static_cast<std::uint32_t>(chunk.size()))
        gap = d.segment(seq, chunk, false, static_cast<std::uint64_t>(i + 2), [](ByteSpan, std::uint64_t) {});
    ASSERT_TRUE(gap);
    EXPECT_EQ(1u, gap->from);
    EXPECT_EQ(1u + 1448, gap->to);
}

// The copy seen first wins, whether it was already delivered or still waits behind a hole. The
// difference is reported with the packet that was kept and the one that was not. The same bytes
// sent again are no conflict.
TEST(TcpReassembly, ALaterCopyWithOtherBytesIsNamedAndTheFirstKept)
{
    const Bytes data = pattern(3000, 5);
    Bytes other = data; // bytes 1500 to 1599 differ
    for (std::size_t i = 1500; i < 1600; ++i)
        other[i] ^= 0xff;
    constexpr std::uint32_t kIsn = 1000;
    struct Piece {
        std::size_t from, to;
        bool other;
    };
    struct Case {
        const char *what;
        std::vector<Piece> pieces; // packets 2, 3, ...
        // A reference to one of the two byte vectors above, which therefore have to outlive the
        // table.
        const Bytes &stream;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> kept_and_other;
    };
    // In the first case packet 3 delivers bytes 1500 to 1599 and packet 4 repeats them changed,
    // hence 3 and 4. In the third case the changed bytes arrive first, in packet 2, and wait.
    // Packet 3 then brings the plain ones in order, yet the stream keeps the changed ones.
    const Case cases[] = {
        {"a retransmission of bytes in order", {{0, 1448, false}, {1448, 3000, false}, {1000, 2000, true}}, data,
         std::pair{3, 4}},
        {"a copy of bytes that wait behind a hole", {{1448, 3000, false}, {1000, 2000, true}, {0, 1448, false}}, data,
         std::pair{2, 3}},
        {"an in-order copy of bytes that wait", {{1448, 3000, true}, {0, 3000, false}}, other, std::pair{2, 3}},
        {"the same bytes again", {{0, 1448, false}, {0, 1448, false}, {1448, 3000, false}, {1000, 2000, false}}, data,
         std::nullopt},
    };
    for (const auto &c : cases) {
        TcpDirection d;
        d.start(kIsn, 1);
        Bytes got;
        std::uint64_t packet = 1;
        for (const auto &p : c.pieces) {
            const Bytes &from = p.other ? other : data;
            d.segment(static_cast<std::uint32_t>(kIsn + 1 + p.from), ByteSpan(from).subspan(p.from, p.to - p.from),
                      p.to == data.size(), ++packet,
                      [&](ByteSpan b, std::uint64_t) { got.insert(got.end(), b.begin(), b.end()); });
        }
        EXPECT_EQ(c.stream, got) << c.what;
        std::uint64_t count = 0;
        const auto conflict = d.take_conflict(&count);
        ASSERT_EQ(c.kept_and_other.has_value(), conflict.has_value()) << c.what;
        if (!conflict)
            continue;
        // The hundred differing bytes lie next to each other and count as one conflict, not as one
        // per byte.
        EXPECT_EQ(1u, count) << c.what;
        // Only the part that differs is named, not the whole overlap: 1000 + 1 + 1500 = 2501 up to
        // but not including 2601, although the copies overlap over a wider range.
        EXPECT_EQ(kIsn + 1 + 1500, conflict->from) << c.what;
        EXPECT_EQ(kIsn + 1 + 1600, conflict->to) << c.what;
        EXPECT_EQ(c.kept_and_other->first, conflict->kept_packet) << c.what;
        EXPECT_EQ(c.kept_and_other->second, conflict->other_packet) << c.what;
    }
}

// Whatever the network does to the order of segments must not show in the session. The plain
// import is first checked against the known contents, so that two equally wrong imports cannot
// pass as equal.
TEST(NetImport, ReorderedAndDuplicatedSegmentsGiveTheSameSession)
{
    const auto frames = frames_of(net_session(50000));
    const Imported plain = import(kLinkEthernet, frames);
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(pattern(50000, 2), stream(plain.exchanges, Kind::TcpIn));
    EXPECT_EQ((std::vector<Kind>{Kind::UdpOut, Kind::UdpIn, Kind::TcpConnect, Kind::TcpOut, Kind::TcpIn, Kind::TcpEof,
                                 Kind::TcpClose}),
              kinds(plain.exchanges));
    EXPECT_EQ(1u, plain.header.scanners.size());
    EXPECT_EQ(80u, plain.header.scanners.at(0).discovery_reply.size());
    EXPECT_EQ(ip("10.77.0.1"), plain.header.host_address);
    // Swap neighbours among the data segments and send some twice.
    auto shuffled = frames;
    // Only the bytes are exchanged and the time stamps stay in place, so time still runs forward.
    // The bounds leave the first eight frames and the last six alone, which keeps discovery,
    // connect and close in their order.
    for (std::size_t i = 8; i + 1 < shuffled.size() - 6; i += 3)
        std::swap(shuffled[i].bytes, shuffled[i + 1].bytes);
    // The copy goes in two places ahead of its original, so the original becomes the repeat. The
    // vector grows with each insertion, and the bound is read anew each time.
    for (std::size_t i = 10; i < shuffled.size() - 6; i += 7)
        shuffled.insert(shuffled.begin() + static_cast<long>(i), shuffled[i + 2]);
    const Imported r = import(kLinkEthernet, shuffled);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(plain.exchanges, r.exchanges);
}

// A lost segment has to stop the import with the place named, unless the user accepts gaps. Then
// the rest is imported and the summary tells what was left out.
TEST(NetImport, AMissingSegmentIsRefusedOrLeftOutWhenAllowed)
{
    auto frames = frames_of(net_session(50000));
    // The 12th frame is a data segment from the scanner.
    std::size_t drop = 0;
    // Takes the fifth frame of more than 1000 bytes, a size that only the scanner's long reply
    // reaches. Zero serves as not found, since frame 0 is the discovery request.
    for (std::size_t i = 0, seen = 0; i < frames.size(); ++i)
        if (frames[i].bytes.size() > 1000 && ++seen == 5)
            drop = i;
    ASSERT_NE(0u, drop);
    frames.erase(frames.begin() + static_cast<long>(drop));
    const Imported r = import(kLinkEthernet, frames);
    EXPECT_FALSE(r.ok);
    // Index and packet number differ by one. After the removal the frame before the gap has index
    // drop - 1 and is packet drop, and the one that moved into the gap is packet drop + 1.
    EXPECT_NE(std::string::npos, r.error.find("are missing from the capture, after packet " + std::to_string(drop) +
                                              " and before packet " + std::to_string(drop + 1)))
        << r.error;
    EXPECT_NE(std::string::npos, r.error.find("10.77.0.2:53550 to 10.77.0.1:40001")) << r.error;
    ImportOptions allow;
    allow.net.allow_gaps = true;
    const Imported a = import(kLinkEthernet, frames, allow);
    ASSERT_TRUE(a.ok) << a.error;
    // Exactly one full segment of 1448 bytes is missing and everything behind it is kept.
    EXPECT_EQ(50000u - 1448u, stream(a.exchanges, Kind::TcpIn).size());
    EXPECT_TRUE(std::any_of(a.summary.begin(), a.summary.end(),
                            [](const auto &l) { return l.find("--allow-gaps") != std::string::npos; }));
}

// The host's own TCP segments of an exporter's Ethernet frames: their
// sequence number, payload size and flags.
struct HostSegment {
    std::uint32_t seq = 0;
    std::size_t payload = 0;
    std::uint8_t flags = 0;
};
// Empty for a frame that is not TCP or not sent by 10.77.0.1. The offsets need an untagged
// Ethernet frame and an IPv4 header without options.
std::optional<HostSegment> host_segment(const Bytes &f)
{
    constexpr std::size_t ip = 14, tcp = 14 + 20;
    // The size test has to come first, because the reads after it rely on a complete TCP header
    // being there.
    if (f.size() < tcp + 20 || f[ip + 9] != kProtoTcp || be32(f.data() + ip + 12) != be32(Bytes{10, 77, 0, 1}.data()))
        return std::nullopt;
    // The TCP header length stands in the upper four bits as a count of 4-byte words: 5 means 20
    // bytes. What remains of the frame counts as payload, so padding would be counted too.
    return HostSegment{be32(f.data() + tcp + 4), f.size() - tcp - (f[tcp + 12] >> 4) * 4u, f[tcp + 13]};
}

// Two losses near the end look alike from the scanner's side, since its acknowledgement moves one
// number further both for a FIN and for a byte. They are told apart by whether the host's FIN is
// there with a higher number. Each case removes one host segment and says how the import has to
// explain it.
TEST(NetImport, AMissingHostFinIsTakenFromTheScannersAcknowledgement)
{
    // Without the host's FIN, the scanner's acknowledgement of its sequence
    // number closes the connection there, and the summary says so. A byte
    // missing at that place (the host's FIN comes after it) is a gap as
    // ever.
    const vk::session::Session plain = net_session(3000);
    vk::session::Session one_more = plain;
    // The extra byte goes in just before the close, after the scanner's end, so it is the last
    // thing the host sends ahead of its FIN.
    one_more.exchanges.insert(one_more.exchanges.end() - 1, ex(Kind::TcpOut, 1, Bytes{0x5a}));
    const auto fin = [](const HostSegment &h) { return (h.flags & kTcpFin) != 0; };
    // Finds that extra byte, as the host's only other data is the 16-byte command.
    const auto one_byte = [](const HostSegment &h) { return h.payload == 1; };
    struct Case {
        const char *name;
        const vk::session::Session &session;
        std::function<bool(const HostSegment &)> dropped;
        bool allow_gaps;
        bool ok;
        std::string says; // in the error, or in the summary
    };
    const Case cases[] = {
        {"the host's FIN removed", plain, fin, false, true,
         "connection 1 (10.77.0.1:40001 to 10.77.0.2:53550): the host's FIN is not in the capture; the close is "
         "taken at packet "},
        {"the host's last byte removed", one_more, one_byte, false, false, " are missing from the capture, after packet "},
        {"the host's last byte removed, gaps allowed", one_more, one_byte, true, true, "(left out: --allow-gaps"},
    };
    for (const Case &c : cases) {
        auto frames = frames_of(c.session);
        const Imported whole = import(kLinkEthernet, frames);
        ASSERT_TRUE(whole.ok) << c.name << ": " << whole.error;
        const auto drop = std::find_if(frames.begin(), frames.end(), [&](const Frame &f) {
            const auto h = host_segment(f.bytes);
            return h && c.dropped(*h);
        });
        ASSERT_NE(frames.end(), drop) << c.name;
        // Sequence number and position are both taken before the erase, which makes the iterator
        // invalid.
        const std::uint32_t seq = host_segment(drop->bytes)->seq;
        // The erased frame had this number, so the packet after it takes the number over. That
        // next packet is the one the summary has to name.
        const std::size_t number = static_cast<std::size_t>(drop - frames.begin()) + 1; // the next packet's, after it
        frames.erase(drop);
        ImportOptions options;
        options.net.allow_gaps = c.allow_gaps;
        const Imported r = import(kLinkEthernet, frames, options);
        EXPECT_EQ(c.ok, r.ok) << c.name << ": " << r.error;
        // Joins the error and the summary, as a refusal speaks in the first and a tolerated loss
        // in the second. The local name hides the said() helper.
        std::string said = r.error;
        for (const auto &l : r.summary)
            said += "\n" + l;
        EXPECT_NE(std::string::npos, said.find(c.says)) << c.name << ": " << said;
        // Only the lost FIN leaves a complete session: the exchanges equal those of the untouched
        // capture, and the close is placed at the packet that acknowledged it.
        if (c.ok && !c.allow_gaps) {
            EXPECT_EQ(texts(whole.exchanges), texts(r.exchanges)) << c.name;
            EXPECT_NE(std::string::npos, said.find(c.says + std::to_string(number) + ", where the scanner acknowledged it"))
                << c.name << ": " << said;
        } else {
            // The message gives the first and the last missing number, so one lost byte shows the
            // same number twice. TcpGap itself ends one past the last.
            const std::string gap = "bytes with sequence numbers " + std::to_string(seq) + " to " + std::to_string(seq);
            EXPECT_NE(std::string::npos, said.find(gap)) << c.name << ": " << said;
            EXPECT_EQ(std::string::npos, said.find("FIN is not in the capture")) << c.name << ": " << said;
        }
    }
}

// A delay before an exchange has to be found again from the time stamps alone and be put on the
// right exchange. With 700 ms before the reply, its first read carries the whole pause and each
// other exchange carries none.
TEST(NetImport, PausesComeFromTheTimeStamps)
{
    auto s = net_session(3000);
    s.exchanges[4].pause_ms = 700; // the reply after 0.7 s
    const Imported r = import(kLinkEthernet, frames_of(s));
    ASSERT_TRUE(r.ok) << r.error;
    const auto in =
        std::find_if(r.exchanges.begin(), r.exchanges.end(), [](const auto &e) { return e.kind == Kind::TcpIn; });
    ASSERT_NE(r.exchanges.end(), in);
    EXPECT_EQ(700u, in->pause_ms);
    EXPECT_TRUE(std::all_of(r.exchanges.begin(), r.exchanges.end(),
                            [&](const auto &e) { return &e == &*in || e.pause_ms == 0; }));
    // A silence of three days is written as the longest pause a session states.
    s.exchanges[4].pause_ms = 3 * 86400000ull;
    // Three days are 259200000 ms, while the expected pause is one day, 86400000 ms. The import
    // has to shorten it without refusing.
    const Imported days = import(kLinkEthernet, frames_of(s));
    ASSERT_TRUE(days.ok) << days.error;
    EXPECT_EQ(86400000u, first_of(days.exchanges, Kind::TcpIn)->pause_ms);
}

// A connect that was refused is still a session and keeps its result, while packets of other ports
// or hosts are counted in the summary and add no exchange.
TEST(NetImport, ARefusedConnectAndOtherPortsAndHosts)
{
    auto s = net_session();
    // Leaves the discovery request, its answer and the connect. After a refusal there is no
    // connection for the later exchanges.
    s.exchanges.resize(3);
    s.exchanges[2].result = vk::session::Result::parse("ECONNREFUSED");
    auto frames = frames_of(s);
    // A packet of another port, and one between two other hosts.
    Bytes other_port = frames[0].bytes;
    // Changes the high byte of the destination port, so 53550 (0xd12e) becomes 4398 (0x112e).
    other_port[14 + 20 + 2] = 0x11; // destination port
    Bytes other_host = frames[0].bytes;
    other_host[14 + 12 + 3] = 0x09;
    frames.push_back({frames.back().time_ns + 1, other_port});
    frames.push_back({frames.back().time_ns + 1, other_host});
    const Imported r = import(kLinkEthernet, frames);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(3u, r.exchanges.size());
    EXPECT_EQ("ECONNREFUSED", r.exchanges[2].result.name());
    // Makes sure that the lines read by index below exist. A shorter summary then fails the test
    // instead of reading past the end.
    ASSERT_GE(r.summary.size(), 3u);
    EXPECT_NE(std::string::npos, r.summary[1].find("1 packet of other ports")) << r.summary[1];
    EXPECT_NE(std::string::npos, r.summary[2].find("between other hosts")) << r.summary[2];
}

namespace {

// The scanner's TCP payload of an exporter's Ethernet frame: where it starts
// (0: none) and its sequence number.
std::size_t scanner_payload_at(const Bytes &f, std::uint32_t *seq)
{
    // Assumes the same fixed header sizes as host_segment(), but picks the sender by source port.
    // Zero can mean none because a payload never starts before the headers. The sequence number is
    // also written for a scanner segment without data, so it counts only when the result is not 0.
    constexpr std::size_t ip = 14, tcp = 14 + 20;
    if (f.size() <= tcp + 20 || f[ip + 9] != kProtoTcp || be16(f.data() + tcp) != vk::session::kScannerPort)
        return 0;
    const std::size_t at = tcp + (f[tcp + 12] >> 4) * 4u;
    *seq = be32(f.data() + tcp + 4);
    return at < f.size() ? at : 0;
}

} // namespace

// The reassembler's conflict has to reach the user as a line in the summary, and it must not stop
// the import or change a byte of the result.
TEST(NetImport, ARetransmissionWithOtherBytesIsNamedAndTheFirstCopyKept)
{
    auto frames = frames_of(net_session(50000));
    const Imported plain = import(kLinkEthernet, frames);
    ASSERT_TRUE(plain.ok) << plain.error;
    // The fifth data segment of the scanner again, one byte changed.
    std::size_t at = 0, i = 0;
    std::uint32_t seq = 0;
    // Both variables are declared outside the loop because they are needed after the break: the
    // index of the segment and where its payload starts. Frames without scanner data give 0 and
    // are not counted.
    for (std::size_t seen = 0; i < frames.size(); ++i)
        if ((at = scanner_payload_at(frames[i].bytes, &seq)) && ++seen == 5)
            break;
    ASSERT_LT(i, frames.size());
    Frame copy = frames[i];
    // Changes one bit of payload byte 10, which is why the message has to name the number seq + 10
    // alone. The checksum is left as it was, and the import has to take the segment all the same.
    copy.bytes[at + 10] ^= 0x01;
    frames.insert(frames.begin() + static_cast<long>(i) + 1, copy);
    // The original has index i and is packet i + 1. The copy right behind it is packet i + 2.
    const Imported r = import(kLinkEthernet, frames);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(texts(plain.exchanges), texts(r.exchanges));
    const std::string s = std::to_string(seq + 10);
    EXPECT_NE(std::string::npos,
              said(r).find("connection 1 (10.77.0.2:53550 to 10.77.0.1:40001): packet " + std::to_string(i + 2) +
                           " retransmits sequence numbers " + s + " to " + s + " with other bytes than packet " +
                           std::to_string(i + 1) + "; the first copy (packet " + std::to_string(i + 1) + ") is kept"))
        << said(r);
}

// A capture stopped too early is no error. What was seen is imported and the session is marked as
// cut instead of being given an invented close. Each result is also read back, to prove that the
// parser accepts such a session and sees the same ending.
TEST(NetImport, ACaptureThatEndsInAConnectionIsCutThere)
{
    // The frames up to the n-th data segment of the scanner, or all of them.
    const auto frames = frames_of(net_session(50000));
    auto up_to_data = [&](std::size_t n) {
        std::vector<Frame> out;
        std::uint32_t seq = 0;
        // Copies frames up to and including the one with the n-th piece of scanner data. If there
        // are fewer than n, the whole capture is returned.
        for (std::size_t seen = 0; const auto &f : frames) {
            out.push_back(f);
            if (scanner_payload_at(f.bytes, &seq) && ++seen == n)
                break;
        }
        return out;
    };
    struct Case {
        const char *what;
        std::vector<Frame> frames;
        bool cut;
    };
    // The third case drops the last two frames. The scanner has finished by then, but without the
    // host's close the connection still counts as open.
    const Case cases[] = {
        {"the whole capture", frames, false},
        {"ends in the image", up_to_data(10), true},
        {"ends after the scanner's end, before the host's close", {frames.begin(), frames.end() - 2}, true},
    };
    for (const auto &c : cases) {
        const Imported r = import(kLinkEthernet, c.frames);
        ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
        EXPECT_EQ(c.cut, r.cut) << c.what;
        vk::session::Session back;
        std::string why;
        ASSERT_TRUE(reads_back(r, &back, &why)) << c.what << ": " << why;
        EXPECT_EQ(c.cut ? vk::session::Ending::Cut : vk::session::Ending::End, back.ending) << c.what;
        const std::string note = "connection 1 (10.77.0.1:40001 to 10.77.0.2:53550) is open where the capture ends, "
                                 "after " +
                                 std::to_string(stream(r.exchanges, Kind::TcpIn).size()) +
                                 " bytes from the scanner; its last packet is " + std::to_string(c.frames.size()) +
                                 ": the session is cut there";
        // Compares two truth values, so the note has to be there for a cut capture and has to be
        // absent for a whole one.
        EXPECT_EQ(c.cut, said(r).find(note) != std::string::npos) << c.what << ": " << said(r);
    }
    // A file cut inside a record: the session is cut, and the summary says where.
    const auto whole = frames_of(net_session(3000));
    // Uses the importer directly, with one pass and default options, because import() has no way
    // to report a broken file. All packets are whole here, so the cut comes from file_cut() alone.
    CaptureImporter importer(kLinkEthernet, {}, [](const Exchange &) {});
    std::uint64_t n = 0;
    for (const auto &f : whole)
        importer.packet(++n, f.time_ns, f.bytes, static_cast<std::uint32_t>(f.bytes.size()));
    // Has to be called before finish(), which settles how the session ends.
    importer.file_cut(n);
    importer.finish();
    EXPECT_TRUE(importer.cut());
    // A cut session gets no end line, whatever number of exchanges is given.
    EXPECT_EQ("", importer.closing_line(7));
    EXPECT_EQ("warning: the capture file stops inside a record, after packet " + std::to_string(n) +
                  ", the last whole one (a copy cut short?): imported up to there, the session is cut there",
              importer.summary().back());
}

// Two hosts that cannot be the session's host: one that does not occur at all, and the scanner
// itself, which occurs in many packets but sends no request and opens no connection. Both get the
// same refusal, with the host that would work.
TEST(NetImport, AHostThatTheCaptureDoesNotShowIsRefusedNamingThoseItShows)
{
    const auto frames = frames_of(net_session());
    for (const char *host : {"10.77.0.9", "10.77.0.2"}) {
        ImportOptions options;
        options.net.host = ip(host);
        const Imported r = import(kLinkEthernet, frames, options);
        EXPECT_FALSE(r.ok) << host;
        EXPECT_EQ(std::string("the capture shows no request or connect of host ") + host +
                      " to port 53550: nothing to import; the hosts that broadcast to or connect to port 53550 in "
                      "it: 10.77.0.1 (--host names one)",
                  r.error);
    }
}

// ---------------------------------------------------------------------------
// USB

namespace {

vk::session::Session usb_session()
{
    // A job as the bus shows it: serial string, device ID, one write, three reads and a read that
    // stalls, with a claim and a release around the bulk part. Tests rely on the stall's
    // completion being the last frame and on the single bulk OUT.
    vk::session::Session s;
    vk::session::UsbDevice d;
    d.device = "001/002";
    d.vendor = 0x3322;
    d.product = 0x0a10;
    d.serial = "SN0001";
    d.device_id = "MFG:QM;MDL:QM F410TKJv;";
    s.usb.push_back(d);
    Exchange str;
    str.kind = Kind::UsbString;
    str.device = d.device;
    str.number = 3;
    str.text = "SN0001";
    s.exchanges.push_back(str);
    Exchange id;
    id.kind = Kind::UsbControl;
    id.device = d.device;
    id.request_type = 0xa1;
    id.value = 1;
    id.index = 0x0100;
    id.setup_length = 0xab;
    // The first two bytes give the length of the whole answer with the high byte first, themselves
    // included: 23 characters of ID and 2 make 25. A change to the ID text needs a change here.
    id.bytes = {0, 25};
    // The host offers room for 0xab (171) bytes and gets 25, so the count is taken from the bytes
    // and not from the room.
    id.bytes.insert(id.bytes.end(), d.device_id->begin(), d.device_id->end());
    id.count = static_cast<int>(id.bytes.size());
    s.exchanges.push_back(id);
    // The claim and release do not show on the bus: import infers them
    // around the bulk transfers.
    Exchange claim;
    claim.kind = Kind::UsbClaim;
    claim.device = d.device;
    s.exchanges.push_back(claim);
    Exchange out;
    out.kind = Kind::UsbBulkOut;
    out.device = d.device;
    out.number = 0x02;
    out.bytes = pattern(16, 4);
    out.count = 16;
    s.exchanges.push_back(out);
    for (int i = 0; i < 3; ++i) {
        Exchange in;
        in.kind = Kind::UsbBulkIn;
        in.device = d.device;
        in.number = 0x81;
        in.length = 512;
        in.bytes = pattern(512, static_cast<unsigned>(i));
        // Only the second read has a pause, so an import that puts it on a neighbouring read is
        // noticed.
        in.pause_ms = i == 1 ? 120 : 0;
        s.exchanges.push_back(in);
    }
    Exchange stall;
    stall.kind = Kind::UsbBulkIn;
    stall.device = d.device;
    stall.number = 0x81;
    stall.length = 512;
    stall.result = vk::session::Result::Pipe;
    s.exchanges.push_back(stall);
    Exchange release = claim;
    release.kind = Kind::UsbRelease;
    s.exchanges.push_back(release);
    return s;
}

} // namespace

// Writes a header with the encoder and reads it back, then damages single fields. The values
// differ from each other, so fields that were swapped would show.
TEST(UsbPackets, UsbmonHeadersBothWays)
{
    UsbPacket p;
    p.id = 0x1122334455667788ull;
    p.submit = false;
    p.transfer = kUsbBulk;
    p.endpoint = 0x81;
    p.bus = 3;
    p.address = 7;
    p.status = -32;
    const Bytes data = pattern(40, 1);
    p.data = data;
    p.length = 40;
    // The frame has a 64-byte header with the 40 data bytes after it. The patches below rely on
    // that layout.
    const Bytes frame = encode_usbmon(p, 1, 2);
    UsbPacket q;
    std::string why;
    ASSERT_EQ(Decode::Ok, decode_usbmon(kLinkUsbLinuxMmapped, frame, &q, &why)) << why;
    EXPECT_EQ(p.id, q.id);
    EXPECT_FALSE(q.submit);
    EXPECT_EQ(0x81, q.endpoint);
    EXPECT_EQ(3, q.bus);
    EXPECT_EQ(7, q.address);
    EXPECT_EQ(-32, q.status);
    EXPECT_EQ(data, Bytes(q.data.begin(), q.data.end()));
    // The 48-byte header of link type 189: the same fields, data at 48.
    Bytes short_header(frame.begin(), frame.begin() + 48);
    // Leaves out the last 16 header bytes, so the decoder has to choose the data offset by link
    // type.
    short_header.insert(short_header.end(), data.begin(), data.end());
    ASSERT_EQ(Decode::Ok, decode_usbmon(kLinkUsbLinux, short_header, &q, &why)) << why;
    EXPECT_EQ(data, Bytes(q.data.begin(), q.data.end()));

    Bytes claims_4g = frame;
    // A stated size beyond the frame must not be trusted for reading. The frame still decodes, but
    // is marked as cut because fewer bytes are there than it claims.
    claims_4g[36] = claims_4g[37] = claims_4g[38] = claims_4g[39] = 0xff; // captured length 4 GB
    Bytes bad_type = frame;
    bad_type[8] = 'X';
    Bytes many_iso = frame;
    many_iso[9] = kUsbIso;
    // Sets the count of isochronous descriptors to at least 255, which cannot fit in the 40 bytes
    // that follow the header.
    many_iso[60] = 0xff;
    struct Case {
        const char *what;
        int link;
        Bytes frame;
        Decode expected;
        bool cut;
    };
    const Case cases[] = {
        {"cut in the header", kLinkUsbLinuxMmapped, Bytes(frame.begin(), frame.begin() + 50), Decode::Bad, false},
        {"a data length of 4 GB", kLinkUsbLinuxMmapped, claims_4g, Decode::Ok, true},
        {"neither submission nor completion", kLinkUsbLinuxMmapped, bad_type, Decode::Bad, false},
        {"more isochronous descriptors than bytes", kLinkUsbLinuxMmapped, many_iso, Decode::Bad, false},
        {"an Ethernet link type", kLinkEthernet, frame, Decode::Bad, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, decode_usb_frame(c.link, c.frame, &q, &why)) << c.what;
        // The cut flag is compared only after a successful decode, since the packet variable is
        // shared by all cases and may hold values of an earlier one.
        if (c.expected == Decode::Ok) {
            EXPECT_EQ(c.cut, q.cut) << c.what;
        }
    }
}

TEST(UsbPackets, UsbPcapHeaders)
{
    // A setup stage: 28-byte header, then the setup packet.
    Bytes f;
    // The fields are packed without gaps, and the offsets patched below follow from their sizes:
    // bus at 17, device at 19, endpoint at 21, transfer type at 22, data length at 23 and stage at
    // 27. The setup packet starts at 28.
    put_le16(f, 28);
    put_le64(f, 0xabcdef);
    put_le32(f, 0);       // status
    put_le16(f, 0x0b);    // function
    f.push_back(0);       // to the device
    put_le16(f, 1);       // bus
    put_le16(f, 5);       // device
    f.push_back(0x80);    // endpoint
    f.push_back(kUsbControl);
    put_le32(f, 8);
    f.push_back(kStageSetup);
    f.insert(f.end(), {0x80, 6, 0, 1, 0, 0, 18, 0});
    UsbPacket p;
    std::string why;
    ASSERT_EQ(Decode::Ok, decode_usbpcap(f, &p, &why)) << why;
    EXPECT_TRUE(p.has_setup);
    EXPECT_EQ(6, p.setup[1]);
    EXPECT_EQ(5, p.address);
    // The eight setup bytes count towards the stated data length, but they belong in the setup
    // field and must not show up as data as well.
    EXPECT_TRUE(p.data.empty());
    struct Case {
        const char *what;
        Bytes frame;
    };
    Bytes big_header = f;
    // Claims a header of 255 bytes in a frame of 36.
    big_header[0] = 0xff;
    Bytes no_setup = f;
    // States 4 data bytes and shortens the frame to 28 + 4 to match, so the lengths agree and only
    // the incomplete setup packet is wrong.
    no_setup[23] = 4;
    no_setup.resize(32);
    Bytes device_300 = f;
    // Stores 300 (0x012c) with the low byte first. The field has two bytes, but an address has to
    // fit in one, and cutting it down would name device 44.
    device_300[19] = 0x2c, device_300[20] = 0x01;
    const Case bad[] = {
        {"shorter than the header", Bytes(f.begin(), f.begin() + 20)},
        {"a header length beyond the packet", big_header},
        {"a setup stage without its setup bytes", no_setup},
        {"a device address above 255", device_300},
    };
    for (const auto &c : bad)
        EXPECT_EQ(Decode::Bad, decode_usbpcap(c.frame, &p, &why)) << c.what;
    // The results are negative Linux error numbers, EPIPE and ENOENT, the same form in which
    // usbmon states its status. Later steps need only one set of codes.
    EXPECT_EQ(-32, usbpcap_status_errno(0xC0000004u));
    EXPECT_EQ(-2, usbpcap_status_errno(0xC0010000u));
}

// Export and import have to cancel out, down to the text of each exchange. The claim and release
// are the hard part: they leave no packet and have to be put back in the same places.
TEST(UsbImport, AnExportImportsToTheSameSession)
{
    // One job, and two (the serial read of the second open ends the first
    // claim).
    auto two = usb_session();
    // A separate copy, because inserting a vector's own elements into itself is not allowed:
    // growing it would invalidate the source iterators.
    const auto one = two.exchanges;
    two.exchanges.insert(two.exchanges.end(), one.begin(), one.end());
    for (const auto &s : {usb_session(), two}) {
        const Imported r = import(kLinkUsbLinuxMmapped, frames_of(s));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(texts(s.exchanges), texts(r.exchanges));
        ASSERT_EQ(1u, r.header.usb.size());
        EXPECT_EQ(s.usb[0], r.header.usb[0]);
    }
}

// Bytes written and bytes taken are two facts from two packets. The import has to keep all 16
// bytes and the smaller count, including a count of 0, and must not shorten the data to fit.
TEST(UsbImport, AnOutTransferKeepsTheCountTheDeviceTook)
{
    // The submission carries the host's whole buffer; the completion says
    // how much of it the device took before the transfer ended.
    struct Case {
        const char *what;
        vk::session::Result result;
        int count; // of the 16 bytes written
    } cases[] = {
        {"all of it", vk::session::Result::Ok, 16},
        {"part of it before a time-out", vk::session::Result::Timeout, 8},
        {"none of it before a time-out", vk::session::Result::Timeout, 0},
        {"part of it before a stall", vk::session::Result::Pipe, 4},
    };
    for (const Case &c : cases) {
        auto s = usb_session();
        const auto out = std::find_if(s.exchanges.begin(), s.exchanges.end(),
                                      [](const Exchange &e) { return e.kind == Kind::UsbBulkOut; });
        ASSERT_NE(s.exchanges.end(), out);
        ASSERT_EQ(16u, out->bytes.size());
        // The iterator leads into the session, so these changes are in place before it is exported
        // below.
        out->result = c.result;
        out->count = c.count;
        const Imported r = import(kLinkUsbLinuxMmapped, frames_of(s));
        ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
        const auto back = std::find_if(r.exchanges.begin(), r.exchanges.end(),
                                       [](const Exchange &e) { return e.kind == Kind::UsbBulkOut; });
        ASSERT_NE(r.exchanges.end(), back) << c.what;
        // Checks the altered exchange by itself first, so that a failure points at it. The next
        // check makes sure that a failed write disturbs none of the others.
        EXPECT_EQ(vk::session::format_exchange(*out), vk::session::format_exchange(*back)) << c.what;
        EXPECT_EQ(texts(s.exchanges), texts(r.exchanges)) << c.what;
    }
}

// The refusal has to ask only for what cannot be worked out. Vendor and product appear in the
// descriptors alone, while the packet size follows from the bulk reads and the serial from the
// string request still in the capture.
TEST(UsbImport, ACaptureStartedAfterEnumerationNamesWhatIsMissing)
{
    auto frames = frames_of(usb_session());
    // Two descriptor requests with a submission and a completion each make four frames.
    frames.erase(frames.begin(), frames.begin() + 4); // the device and configuration descriptors
    const Imported r = import(kLinkUsbLinuxMmapped, frames);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(std::string::npos, r.error.find("--usb-id VENDOR:PRODUCT")) << r.error;
    EXPECT_EQ(std::string::npos, r.error.find("--packet")) << "the bulk IN requests give the packet size: " << r.error;
    ImportOptions given;
    given.usb.vendor = 0x3322;
    given.usb.product = 0x0a10;
    const Imported g = import(kLinkUsbLinuxMmapped, frames, given);
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(usb_session().usb[0].vendor, g.header.usb.at(0).vendor);
    EXPECT_EQ(512, g.header.usb.at(0).packet_size);
    EXPECT_EQ("SN0001", g.header.usb.at(0).serial.value_or(""));
}

// Three outcomes with two devices on the bus: a single recognised scanner is taken without asking,
// a device named by the user is taken even if it is not recognised, and with no descriptors to
// judge by the import asks.
TEST(UsbImport, OtherDevicesAreLeftOutOrMustBeChosen)
{
    auto s = usb_session();
    auto frames = frames_of(s);
    // The same transfers from a second device that is no scanner.
    auto other = s;
    other.usb[0].device = "001/009";
    other.usb[0].vendor = 0x1234;
    for (auto &e : other.exchanges)
        e.device = "001/009";
    for (auto f : frames_of(other)) {
        // In usbmon the URB id comes first. Both exports are made in the same way, so without this
        // the ids of the two devices could coincide and completions might be paired with the wrong
        // submissions.
        f.bytes[0] ^= 0x55; // other URB ids
        frames.push_back(f);
    }
    const Imported r = import(kLinkUsbLinuxMmapped, frames);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ("001/002", r.header.usb.at(0).device);
    EXPECT_EQ(texts(s.exchanges), texts(r.exchanges));
    EXPECT_TRUE(std::any_of(r.summary.begin(), r.summary.end(),
                            [](const auto &l) { return l.find("of other devices") != std::string::npos; }));
    ImportOptions chosen;
    chosen.usb.device = "001/009";
    const Imported c = import(kLinkUsbLinuxMmapped, frames, chosen);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(0x1234, c.header.usb.at(0).vendor);
    // Without descriptors of either, the choice is the user's.
    std::vector<Frame> bare;
    // Keeps the bulk packets of both devices and drops the control transfers, and with them
    // everything that tells which one is a scanner.
    for (const auto &f : frames) {
        UsbPacket p;
        std::string why;
        decode_usbmon(kLinkUsbLinuxMmapped, f.bytes, &p, &why);
        if (p.transfer == kUsbBulk)
            bare.push_back(f);
    }
    const Imported b = import(kLinkUsbLinuxMmapped, bare);
    EXPECT_FALSE(b.ok);
    EXPECT_NE(std::string::npos, b.error.find("give --device BUS.ADDR")) << b.error;
}

namespace {

// The frame of the first usbmon packet that matches, and its decoding.
std::size_t usb_frame(const std::vector<Frame> &frames, bool submit, std::uint8_t endpoint)
{
    // Returns the index from 0, so the packet number in messages is one higher. If nothing
    // matches, the test is marked as failed and 0 is returned, which keeps the caller's indexing
    // in bounds.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        UsbPacket p;
        std::string why;
        if (decode_usbmon(kLinkUsbLinuxMmapped, frames[i].bytes, &p, &why) == Decode::Ok && p.transfer == kUsbBulk &&
            p.submit == submit && p.endpoint == endpoint)
            return i;
    }
    ADD_FAILURE() << "no such usbmon packet";
    return 0;
}

} // namespace

// A length field in a capture is only a claim and is checked against the transfer it belongs to.
// An impossible value drops the exchange, a value that is merely too large is reduced to what was
// written or asked, and each case leaves a note with the packet number.
TEST(UsbImport, StatedLengthsBeyondTheTransferAreClampedOrLeftOut)
{
    // The bulk OUT writes 16 bytes; each bulk IN asks 512 and gets 512.
    const auto frames = frames_of(usb_session());
    const std::size_t out_done = usb_frame(frames, false, 0x02), in_asked = usb_frame(frames, true, 0x81);
    auto stating = [&](std::size_t frame, std::uint32_t length) {
        // Works on a fresh copy, so each case has exactly one altered frame. The length is stored
        // low byte first at bytes 32 to 35: 4096 becomes 0x00, 0x10, 0x00, 0x00.
        auto f = frames;
        f[frame].bytes[32] = static_cast<std::uint8_t>(length);
        f[frame].bytes[33] = static_cast<std::uint8_t>(length >> 8);
        f[frame].bytes[34] = static_cast<std::uint8_t>(length >> 16);
        f[frame].bytes[35] = static_cast<std::uint8_t>(length >> 24);
        return f;
    };
    struct Case {
        const char *what;
        std::vector<Frame> frames;
        std::size_t packet; // the frame named
        std::string note;
        std::function<void(const std::vector<Exchange> &)> check;
    };
    // The third case alters the request but expects the note at the frame after it, since the
    // mismatch can be seen only when the completion delivers 512 bytes. The data kept are the
    // first 256 bytes of the first read, which has seed 0.
    const Case cases[] = {
        {"an OUT completion stating 0xffffffff bytes", stating(out_done, 0xffffffffu), out_done,
         "a completion stating 4294967295 bytes moved, more than any transfer holds (left out)",
         [](const std::vector<Exchange> &xs) { EXPECT_EQ(nullptr, first_of(xs, Kind::UsbBulkOut)); }},
        {"an OUT completion stating 4096 bytes of 16", stating(out_done, 4096), out_done,
         "a bulk OUT completion stating 4096 bytes moved of the 16 written: taken as 16",
         [](const std::vector<Exchange> &xs) {
             ASSERT_NE(nullptr, first_of(xs, Kind::UsbBulkOut));
             EXPECT_EQ(16, first_of(xs, Kind::UsbBulkOut)->count);
         }},
        {"512 bytes delivered to a read of 256", stating(in_asked, 256), in_asked + 1,
         "a bulk IN completion delivering 512 bytes to a read of 256: the first 256 taken",
         [](const std::vector<Exchange> &xs) {
             ASSERT_NE(nullptr, first_of(xs, Kind::UsbBulkIn));
             EXPECT_EQ(pattern(256, 0), first_of(xs, Kind::UsbBulkIn)->bytes);
         }},
    };
    for (const auto &c : cases) {
        const Imported r = import(kLinkUsbLinuxMmapped, c.frames);
        ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
        EXPECT_NE(std::string::npos, said(r).find("packet " + std::to_string(c.packet + 1) + ": " + c.note))
            << c.what << ": " << said(r);
        c.check(r.exchanges);
        vk::session::Session back;
        std::string why;
        // Even after a clamp or an omission the result has to be a session that the parser
        // accepts.
        EXPECT_TRUE(reads_back(r, &back, &why)) << c.what << ": " << why;
    }
}

TEST(UsbImport, ACaptureThatEndsWithTransfersUnderWayIsCutThere)
{
    // Without the completion of the last bulk IN (the stall), it is under
    // way where the capture ends: no release is inferred after it.
    auto frames = frames_of(usb_session());
    // Removes the completion of the stalled read. Its submission is now the last frame, so the
    // number of frames is also the packet number that the note has to give.
    frames.pop_back();
    const Imported r = import(kLinkUsbLinuxMmapped, frames);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.cut);
    EXPECT_EQ("", r.closing);
    EXPECT_NE(std::string::npos, said(r).find("device 001/002 has 1 transfer under way where the capture ends (the "
                                              "last submitted in packet " +
                                              std::to_string(frames.size()) + "): the session is cut there"))
        << said(r);
    ASSERT_FALSE(r.exchanges.empty());
    // The last exchange is the third successful read. A release here would claim that the host had
    // finished with the device, which the capture does not show.
    EXPECT_EQ(Kind::UsbBulkIn, r.exchanges.back().kind);
    vk::session::Session back;
    std::string why;
    ASSERT_TRUE(reads_back(r, &back, &why)) << why;
    EXPECT_EQ(vk::session::Ending::Cut, back.ending);
    // The whole capture ends with the release and its end line.
    const Imported whole = import(kLinkUsbLinuxMmapped, frames_of(usb_session()));
    // The counterpart with nothing removed: the same session then ends with the inferred release,
    // and its end line is made from the number of exchanges.
    EXPECT_FALSE(whole.cut);
    EXPECT_EQ(Kind::UsbRelease, whole.exchanges.back().kind);
    EXPECT_EQ(vk::session::format_end(whole.exchanges.size()), whole.closing);
}
