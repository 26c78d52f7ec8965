// vksim import and export with Debian's tcpdump and tshark: a capture made
// by tcpdump inside vksim net's namespaces while vkscan scans imports to a
// session that replays to the same image; rewritten captures (reordered,
// duplicated, a segment dropped); tshark with our dissector on exported
// sessions; USB sessions through usbmon and USBPcap files; and captures
// that are broken. tcpdump runs only inside the namespaces vksim makes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "record/capture/byte_order.h"
#include "record/session/compressed_text.h"
#include "record/session/hex.h"
#include "record/capture/pcapng_writer.h"
#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "record/session/session.h"
#include "record/capture/session_export.h"
#include "tests/tools/tool_paths.h"
#include "record/capture/usb_packet.h"

using namespace tooltest;
using vk::session::Kind;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string kTcpdump = "/usr/bin/tcpdump";
const std::string kTshark = "/usr/bin/tshark";
const std::string kDissector = DISSECTOR_PATH;
const std::string kExamples = SESSION_EXAMPLES;
constexpr std::uint64_t kLimitMs = 90000;

// A classic pcap file: its link type and records.
struct PcapRecord {
    std::uint32_t sec = 0, frac = 0, wire = 0;
    Bytes bytes;
};
struct PcapFile {
    std::uint32_t link = 0;
    std::vector<PcapRecord> records;
};

bool read_pcap(const std::string &path, PcapFile *out)
{
    const std::string text = read_file(path);
    const auto *p = reinterpret_cast<const std::uint8_t *>(text.data());
    if (text.size() < 24 || vk::capture::le32(p) != 0xa1b2c3d4u)
        return false;
    out->link = vk::capture::le32(p + 20);
    for (std::size_t at = 24; at + 16 <= text.size();) {
        PcapRecord r;
        r.sec = vk::capture::le32(p + at);
        r.frac = vk::capture::le32(p + at + 4);
        const std::uint32_t held = vk::capture::le32(p + at + 8);
        r.wire = vk::capture::le32(p + at + 12);
        if (at + 16 + held > text.size())
            return false;
        r.bytes.assign(p + at + 16, p + at + 16 + held);
        out->records.push_back(std::move(r));
        at += 16 + held;
    }
    return true;
}

Bytes pcap_bytes(const PcapFile &f)
{
    Bytes b;
    vk::capture::put_le32(b, 0xa1b2c3d4u);
    vk::capture::put_le16(b, 2);
    vk::capture::put_le16(b, 4);
    vk::capture::put_le32(b, 0);
    vk::capture::put_le32(b, 0);
    vk::capture::put_le32(b, 262144);
    vk::capture::put_le32(b, f.link);
    for (const auto &r : f.records) {
        vk::capture::put_le32(b, r.sec);
        vk::capture::put_le32(b, r.frac);
        vk::capture::put_le32(b, static_cast<std::uint32_t>(r.bytes.size()));
        vk::capture::put_le32(b, r.wire ? r.wire : static_cast<std::uint32_t>(r.bytes.size()));
        b.insert(b.end(), r.bytes.begin(), r.bytes.end());
    }
    return b;
}

void write_bytes(const std::string &path, const Bytes &b)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The TCP payload size of an Ethernet/IPv4 frame from port 53550 (0: none).
std::size_t scanner_payload(const Bytes &f)
{
    if (f.size() < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6)
        return 0;
    const std::size_t ihl = std::size_t{f[14] & 0x0fu} * 4;
    const std::size_t total = vk::capture::be16(&f[16]);
    const std::uint8_t *tcp = &f[14 + ihl];
    if (vk::capture::be16(tcp) != 53550)
        return 0;
    return total - ihl - static_cast<std::size_t>(tcp[12] >> 4) * 4;
}

// The TCP sequence number of an Ethernet/IPv4 frame that scanner_payload()
// found data in.
std::uint32_t scanner_seq(const Bytes &f)
{
    const std::size_t ihl = std::size_t{f[14] & 0x0fu} * 4;
    return vk::capture::be32(&f[14 + ihl + 4]);
}

vk::session::Session parsed(const std::string &path)
{
    vk::session::Session s;
    vk::session::ParseError e;
    EXPECT_TRUE(vk::session::parse_session(read_file(path), &s, &e)) << path << ":" << e.line << ": " << e.reason;
    return s;
}

// The session as text, without its comments and the exchanges that do not
// show on a USB bus (opens, closes, claims).
std::string wire_text(vk::session::Session s)
{
    s.comments.clear();
    std::erase_if(s.exchanges, [](const auto &e) {
        return e.kind == Kind::UsbOpen || e.kind == Kind::UsbClose || e.kind == Kind::UsbClaim ||
               e.kind == Kind::UsbRelease;
    });
    for (auto &e : s.exchanges)
        e.line = 0;
    return vk::session::format_session(s);
}

Bytes joined(const vk::session::Session &s, Kind kind)
{
    Bytes out;
    for (const auto &e : s.exchanges)
        if (e.kind == kind)
            out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    return out;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

class CaptureTools : public WithScratchDir<> {
protected:
    CaptureTools() : WithScratchDir("vk_capture_test") {}

    void SetUp() override
    {
        WithScratchDir::SetUp();
        for (const auto &tool : {kTcpdump, kTshark})
            ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is missing (scripts/install-deps.sh installs it)";
    }

    RunResult tshark(std::vector<std::string> args)
    {
        args.insert(args.begin(), kTshark);
        RunOptions o;
        o.timeout_ms = kLimitMs;
        o.env = {"HOME=" + dir_};
        return run(args, o);
    }

    RunResult import(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{kVksim, "import"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_for(argv, kLimitMs);
    }

    RunResult export_session(const std::string &session, const std::string &out)
    {
        return run_for({kVksim, "export", session, "-o", out}, kLimitMs);
    }
};

} // namespace

TEST_F(CaptureTools, TcpdumpCaptureOfAScanImportsAndReplaysToTheSamePng)
{
    // tcpdump on the host link inside vksim net's namespace (Ethernet), and
    // a second one on "any" (Linux cooked), while vkscan scans; both are
    // stopped once vkscan is done. Their buffers are large enough for the
    // whole scan: a packet the kernel drops would be a gap.
    auto tcpdump = [&](const std::string &link, const std::string &name) {
        return kTcpdump + " -i " + link + " -B 32768 -Z root --immediate-mode -U -s 0 -w " + file(name + ".pcap") +
               " tcp port 53550 or udp port 53550 2>" + file(name + ".err") + " & ";
    };
    const std::string script = tcpdump("vk0", "scan") + "t=$!; " + tcpdump("any", "any") +
                               "a=$!; for i in $(seq 100); do grep -q listening " + file("scan.err") +
                               " && grep -q listening " + file("any.err") + " && break; sleep 0.05; done; " + kVkscan +
                               " scan net:10.77.0.2 --size 640x480 -o " + file("scan.png") +
                               "; rc=$?; sleep 0.3; kill -INT $t $a; wait $t $a; exit $rc";
    const RunResult cap = run_for({kVksim, "net", "--quiet", "--", "sh", "-c", script}, kLimitMs);
    ASSERT_EQ(0, cap.exit_code) << cap.err << read_file(file("scan.err")) << read_file(file("any.err"));

    const RunResult imp = import({file("scan.pcap"), "-o", file("scan.vks")});
    ASSERT_EQ(0, imp.exit_code) << imp.err;
    EXPECT_NE(std::string::npos, imp.err.find("1 TCP connection of host 10.77.0.1")) << imp.err;
    const vk::session::Session session = parsed(file("scan.vks"));
    ASSERT_EQ(1u, session.scanners.size());
    EXPECT_FALSE(session.scanners[0].discovery_reply.empty());

    // Compressed when its name says so: the same text inside.
    const RunResult zst = import({file("scan.pcap"), "-o", file("scan.vks.zst")});
    ASSERT_EQ(0, zst.exit_code) << zst.err;
    const std::string packed = read_file(file("scan.vks.zst"));
    ASSERT_EQ(vk::session::Compression::Zstd, vk::session::detect_compression(packed));
    const auto unpack = vk::session::Decompressor::make(vk::session::Compression::Zstd);
    std::string text;
    const auto into = [&text](std::string_view piece) {
        text.append(piece);
        return true;
    };
    ASSERT_TRUE(unpack->feed(packed, into) && unpack->finish()) << unpack->error();
    EXPECT_EQ(read_file(file("scan.vks")), text);

    // The cooked capture gives the same exchanges.
    const RunResult any = import({file("any.pcap"), "-o", file("any.vks")});
    ASSERT_EQ(0, any.exit_code) << any.err;
    EXPECT_EQ(wire_text(session), wire_text(parsed(file("any.vks"))));

    const RunResult replay =
        run_for({kVksim, "replay", file("scan.vks"), "--strict", "--", kVkscan, "scan", "net:10.77.0.2", "--size",
                 "640x480", "-o", file("replayed.png")},
                kLimitMs);
    ASSERT_EQ(0, replay.exit_code) << replay.err;
    EXPECT_EQ(read_file(file("scan.png")), read_file(file("replayed.png")));

    // The same packets reordered (neighbours swapped) and partly sent twice.
    PcapFile pcap;
    ASSERT_TRUE(read_pcap(file("scan.pcap"), &pcap));
    std::vector<std::size_t> data;
    for (std::size_t i = 0; i < pcap.records.size(); ++i)
        if (scanner_payload(pcap.records[i].bytes) > 0)
            data.push_back(i);
    ASSERT_GE(data.size(), 4u) << "too few data segments to rewrite";
    PcapFile shuffled = pcap;
    for (std::size_t k = 0; k + 1 < data.size(); k += 2)
        std::swap(shuffled.records[data[k]], shuffled.records[data[k + 1]]);
    for (std::size_t k = data.size(); k-- > 0;)
        if (k % 3 == 0)
            shuffled.records.insert(shuffled.records.begin() + static_cast<long>(data[k]), pcap.records[data[k]]);
    write_bytes(file("shuffled.pcap"), pcap_bytes(shuffled));
    const RunResult again = import({file("shuffled.pcap"), "-o", file("shuffled.vks")});
    ASSERT_EQ(0, again.exit_code) << again.err;
    EXPECT_EQ(wire_text(session), wire_text(parsed(file("shuffled.vks"))));

    // One data segment removed: refused, naming the gap by the packets that
    // hold the bytes either side of it in sequence (a capture taken on
    // several CPUs need not list segments in sequence order). Packets are
    // numbered from 1, those after the removed one a number lower.
    PcapFile cut = pcap;
    const std::size_t mid = data.size() / 2;
    const std::uint32_t hole_from = scanner_seq(pcap.records[data[mid]].bytes);
    const std::uint32_t hole_to = hole_from + static_cast<std::uint32_t>(scanner_payload(pcap.records[data[mid]].bytes));
    std::size_t after = 0, before = 0, before_len = 0;
    for (const std::size_t i : data) {
        const Bytes &f = pcap.records[i].bytes;
        const std::size_t number = i < data[mid] ? i + 1 : i;
        const std::uint32_t seq = scanner_seq(f);
        const std::size_t len = scanner_payload(f);
        if (i != data[mid] && !after && seq + static_cast<std::uint32_t>(len) == hole_from)
            after = number;
        if (i != data[mid] && seq == hole_to && len > before_len)
            before = number, before_len = len;
    }
    ASSERT_TRUE(after && before) << "no segments either side of the one removed";
    cut.records.erase(cut.records.begin() + static_cast<long>(data[mid]));
    write_bytes(file("cut.pcap"), pcap_bytes(cut));
    const RunResult refused = import({file("cut.pcap"), "-o", file("cut.vks")});
    EXPECT_EQ(1, refused.exit_code) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("are missing from the capture, after packet " + std::to_string(after) +
                                                  " and before packet " + std::to_string(before)))
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(file("cut.vks")));
    const RunResult allowed = import({file("cut.pcap"), "-o", file("cut.vks"), "--allow-gaps"});
    EXPECT_EQ(0, allowed.exit_code) << allowed.err;
    EXPECT_NE(std::string::npos, allowed.err.find("left out: --allow-gaps")) << allowed.err;
}

// Import writes a network session while it reads the capture, with the
// header it knows once the first megabytes of text are out; a scanner
// first heard after them changes the header, and the session is then
// written again from a second reading. Either way it is the whole
// capture's session: the one exported.
TEST_F(CaptureTools, AScannerFirstHeardLateIsInTheHeader)
{
    const vk::session::Session example = parsed(kExamples + "/net-scan-64x48.vks");
    const auto &request = example.exchanges[0], &reply = example.exchanges[1];
    ASSERT_EQ(Kind::UdpOut, request.kind);
    ASSERT_EQ(Kind::UdpIn, reply.kind);
    auto exchange = [](Kind kind, int channel, Bytes bytes, std::uint64_t pause_ms = 0) {
        vk::session::Exchange e;
        e.kind = kind;
        e.channel = channel;
        e.bytes = std::move(bytes);
        e.pause_ms = pause_ms;
        return e;
    };
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "a second scanner after 10 MB of text" : "one scanner");
        vk::session::Session s;
        s.host_address = example.host_address;
        s.scanners = example.scanners;
        s.exchanges = {request, reply};
        auto connect = exchange(Kind::TcpConnect, 1, {});
        connect.peer = example.scanners[0].address;
        connect.result = vk::session::Result::Ok;
        s.exchanges.push_back(connect);
        s.exchanges.push_back(exchange(Kind::TcpOut, 1, Bytes(16, 0x53)));
        // Each its own exchange: a pause before each, none reaching 64 KiB.
        for (int i = 0; i < 130; ++i)
            s.exchanges.push_back(exchange(Kind::TcpIn, 1, Bytes(40000, static_cast<std::uint8_t>(i)), 100));
        s.exchanges.push_back(exchange(Kind::TcpClose, 1, {}));
        if (late) {
            vk::session::NetScanner other{example.scanners[0].address + (1u << 24), {}};
            s.scanners.push_back(other);
            auto to = request, from = reply;
            to.channel = from.channel = 2;
            to.peer = from.peer = other.address;
            s.exchanges.push_back(to);
            s.exchanges.push_back(from);
        }
        for (auto &e : s.exchanges)
            e.line = 0;
        {
            std::ofstream out(file("late.vks"), std::ios::binary);
            out << vk::session::format_session(s);
        }
        const RunResult ex = export_session(file("late.vks"), file("late.pcapng"));
        ASSERT_EQ(0, ex.exit_code) << ex.err;
        const RunResult imp = import({file("late.pcapng"), "-o", file("imported.vks")});
        ASSERT_EQ(0, imp.exit_code) << imp.err;
        EXPECT_NE(std::string::npos, imp.err.find(std::to_string(s.exchanges.size()) + " exchanges written"))
            << imp.err;
        // Nothing of the import's own is left beside its output (a file
        // in the making is unnamed, or hidden under a dot name).
        for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(file("imported.vks")).parent_path()))
            EXPECT_NE('.', entry.path().filename().string().front()) << "left behind: " << entry.path();
        const vk::session::Session got = parsed(file("imported.vks"));
        ASSERT_EQ(s.scanners.size(), got.scanners.size());
        EXPECT_TRUE(s.scanners == got.scanners);
        // 10 MB of text each: compared without printing them.
        EXPECT_TRUE(wire_text(s) == wire_text(got)) << "the imported session is not the one exported";
    }
}

TEST_F(CaptureTools, TsharkWithTheDissectorReadsAnExportedNetworkSession)
{
    const std::string session = kExamples + "/net-scan-64x48.vks";
    const RunResult ex = export_session(session, file("net.pcapng"));
    ASSERT_EQ(0, ex.exit_code) << ex.err;
    // The discovery reply by its model field.
    const RunResult model = tshark({"-r", file("net.pcapng"), "-X", "lua_script:" + kDissector, "-Y",
                                    "vkstatus.model == \"QM F410TKJv\"", "-T", "fields", "-e", "udp.srcport", "-e",
                                    "vkstatus.response_flag", "-e", "vkstatus.high_error.error"});
    ASSERT_EQ(0, model.exit_code) << model.err;
    EXPECT_EQ((std::vector<std::string>{"53550\t0x20\t0"}), lines(model.out)) << model.out;
    // The heuristic dissector names the command and the reply header.
    const RunResult cmd = tshark({"-r", file("net.pcapng"), "-X", "lua_script:" + kDissector, "-Y", "vksimcmd",
                                  "-T", "fields", "-e", "vksimcmd.block", "-e", "vksimcmd.width"});
    EXPECT_EQ((std::vector<std::string>{"SCAN\t64", "IMAG\t64"}), lines(cmd.out)) << cmd.out << cmd.err;
    // Checksums all good, none bad.
    const RunResult sums = tshark({"-r", file("net.pcapng"), "-o", "tcp.check_checksum:TRUE", "-o",
                                   "udp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE", "-T", "fields", "-e",
                                   "ip.checksum.status", "-e", "tcp.checksum.status", "-e", "udp.checksum.status"});
    ASSERT_EQ(0, sums.exit_code) << sums.err;
    for (const auto &l : lines(sums.out))
        EXPECT_EQ(std::string::npos, l.find('0')) << "a bad checksum: " << l;
    // The stream's bytes, both ways, are the session's.
    const RunResult follow = tshark({"-r", file("net.pcapng"), "-q", "-z", "follow,tcp,raw,0"});
    ASSERT_EQ(0, follow.exit_code) << follow.err;
    std::string to_scanner, to_host;
    bool in_data = false;
    for (const auto &l : lines(follow.out)) {
        if (l.rfind("Node 1:", 0) == 0) {
            in_data = true;
            continue;
        }
        if (!in_data || l[0] == '=')
            continue;
        (l[0] == '\t' ? to_host : to_scanner) += l[0] == '\t' ? l.substr(1) : l;
    }
    const vk::session::Session s = parsed(session);
    EXPECT_EQ(vk::session::to_hex(joined(s, Kind::TcpOut)), to_scanner);
    EXPECT_EQ(vk::session::to_hex(joined(s, Kind::TcpIn)), to_host);
}

namespace {

// USBD_STATUS of a usbmon status.
std::uint32_t usbd_status(std::int32_t status)
{
    switch (status) {
    case 0:
    case -115: // in progress (a submission)
        return 0;
    case -32:
        return 0xC0000004u;
    case -2:
        return 0xC0010000u;
    case -19:
        return 0xC0007000u;
    default:
        return 0xC0000011u;
    }
}

// One USBPcap packet, from the public description of its header.
Bytes usbpcap_packet(const vk::capture::UsbPacket &p, bool to_host, int stage, vk::capture::ByteSpan data)
{
    Bytes b;
    const bool control = p.transfer == vk::capture::kUsbControl;
    vk::capture::put_le16(b, control ? 28 : 27);
    vk::capture::put_le64(b, p.id);
    vk::capture::put_le32(b, to_host ? usbd_status(p.status) : 0);
    vk::capture::put_le16(b, control ? 0x0008 : 0x0009); // URB_FUNCTION_CONTROL_TRANSFER, _BULK_OR_INTERRUPT_TRANSFER
    b.push_back(to_host ? 1 : 0);
    vk::capture::put_le16(b, p.bus);
    vk::capture::put_le16(b, p.address);
    b.push_back(p.endpoint);
    b.push_back(p.transfer);
    vk::capture::put_le32(b, static_cast<std::uint32_t>(data.size()));
    if (control)
        b.push_back(static_cast<std::uint8_t>(stage));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The usbmon packets of an export, rewritten as a USBPcap capture: a
// control transfer as its setup stage (with an OUT data stage) and its
// completion, a bulk transfer as the IRP down and back.
PcapFile usbpcap_of(const std::vector<std::pair<std::uint64_t, Bytes>> &usbmon)
{
    PcapFile f;
    f.link = vk::capture::kLinkUsbPcap;
    for (const auto &[t, frame] : usbmon) {
        vk::capture::UsbPacket p;
        std::string why;
        EXPECT_EQ(vk::capture::Decode::Ok,
                  vk::capture::decode_usbmon(vk::capture::kLinkUsbLinuxMmapped, frame, &p, &why));
        auto add = [&, t = t](Bytes b) {
            f.records.push_back({static_cast<std::uint32_t>(t / 1000000000),
                                 static_cast<std::uint32_t>(t % 1000000000 / 1000), 0, std::move(b)});
        };
        if (p.transfer == vk::capture::kUsbControl && p.submit) {
            add(usbpcap_packet(p, false, vk::capture::kStageSetup, p.setup));
            if (!p.data.empty())
                add(usbpcap_packet(p, false, vk::capture::kStageData, p.data));
        } else if (p.transfer == vk::capture::kUsbControl) {
            add(usbpcap_packet(p, true, vk::capture::kStageComplete, p.data));
        } else {
            add(usbpcap_packet(p, !p.submit, -1, p.data));
        }
    }
    return f;
}

} // namespace

TEST_F(CaptureTools, UsbSessionsThroughUsbmonAndUsbPcapFiles)
{
    const std::string session = kExamples + "/usb-scan-64x48.vks";
    const vk::session::Session s = parsed(session);
    const RunResult ex = export_session(session, file("usb.pcapng"));
    ASSERT_EQ(0, ex.exit_code) << ex.err;

    // tshark sees the bulk transfers with the session's bytes.
    std::vector<std::string> bulk;
    for (const auto &e : s.exchanges)
        if ((e.kind == Kind::UsbBulkOut || e.kind == Kind::UsbBulkIn) && !e.bytes.empty())
            bulk.push_back(vk::session::to_hex(e.bytes));
    const std::vector<std::string> capdata = {"-Y", "usb.transfer_type == 3", "-T", "fields", "-e", "usb.capdata"};
    std::vector<std::string> args = {"-r", file("usb.pcapng")};
    args.insert(args.end(), capdata.begin(), capdata.end());
    const RunResult shown = tshark(args);
    ASSERT_EQ(0, shown.exit_code) << shown.err;
    EXPECT_EQ(bulk, lines(shown.out));

    // Imported, the export gives the session back.
    const RunResult imp = import({file("usb.pcapng"), "-o", file("usb.vks")});
    ASSERT_EQ(0, imp.exit_code) << imp.err;
    EXPECT_EQ(wire_text(s), wire_text(parsed(file("usb.vks"))));

    // The same transfers as a USBPcap file: tshark decodes the same bulk
    // data, and import gives the same session.
    std::vector<std::pair<std::uint64_t, Bytes>> usbmon;
    std::vector<std::string> notes;
    vk::capture::export_session(
        s, [&](std::uint64_t t, vk::capture::ByteSpan f) { usbmon.emplace_back(t, Bytes(f.begin(), f.end())); },
        &notes);
    write_bytes(file("usbpcap.pcap"), pcap_bytes(usbpcap_of(usbmon)));
    args = {"-r", file("usbpcap.pcap")};
    args.insert(args.end(), capdata.begin(), capdata.end());
    const RunResult windows = tshark(args);
    ASSERT_EQ(0, windows.exit_code) << windows.err;
    EXPECT_EQ(bulk, lines(windows.out));
    const RunResult imp2 = import({file("usbpcap.pcap"), "-o", file("usbpcap.vks")});
    ASSERT_EQ(0, imp2.exit_code) << imp2.err;
    EXPECT_EQ(wire_text(s), wire_text(parsed(file("usbpcap.vks"))));

    // The imported session replays to the recorded session's image.
    for (const auto &[played, png] :
         {std::pair{session, file("recorded.png")}, {file("usbpcap.vks"), file("imported.png")}}) {
        const RunResult r = run_for({kVksim, "replay", played, "--strict", "--", kVkscan, "scan", "usb:2", "--size",
                                     "64x48", "-o", png},
                                    kLimitMs);
        ASSERT_EQ(0, r.exit_code) << played << ": " << r.err;
    }
    EXPECT_EQ(read_file(file("recorded.png")), read_file(file("imported.png")));
}

// What a capture cannot carry: session diff of a session against its
// export imported again names the USB opens a capture does not show as
// such, and --captured compares only what it does; the network's receive
// sizes (one tcp-in per segment run) are never a difference.
TEST_F(CaptureTools, ARoundTripComparesEqualOnWhatCapturesCarry)
{
    struct Case {
        const char *session;
        int plain_status; // of a diff without --captured
    };
    for (const Case &c : {Case{"net-scan-64x48.vks", 0}, Case{"usb-scan-64x48.vks", 3}}) {
        SCOPED_TRACE(c.session);
        const std::string session = kExamples + "/" + c.session;
        const RunResult ex = export_session(session, file("round.pcapng"));
        ASSERT_EQ(0, ex.exit_code) << ex.err;
        const RunResult imp = import({file("round.pcapng"), "-o", file("round.vks")});
        ASSERT_EQ(0, imp.exit_code) << imp.err;
        const RunResult plain = run_for({kVksim, "session", "diff", session, file("round.vks")}, kLimitMs);
        EXPECT_EQ(c.plain_status, plain.exit_code) << plain.out << plain.err;
        if (c.plain_status != 0) {
            EXPECT_NE(std::string::npos,
                      plain.out.find("\n  not carried by captures: B was imported from a capture, which shows no "
                                     "USB opens, closes, interface claims or releases (--captured leaves them out)\n"))
                << plain.out;
        }
        const RunResult captured =
            run_for({kVksim, "session", "diff", "--captured", session, file("round.vks")}, kLimitMs);
        EXPECT_EQ(0, captured.exit_code) << captured.out << captured.err;
        EXPECT_NE(std::string::npos, captured.out.find("\nsummary: no difference;")) << captured.out;
    }
}

// The header comment that names the capture stays one line whatever the
// capture's name holds: a name with a line end gives a session the reader
// takes, and the name escaped as the format's free text.
TEST_F(CaptureTools, TheCapturesNameStaysOnItsHeaderLine)
{
    const std::string capture = file("two\nlines .pcapng");
    const RunResult ex = export_session(kExamples + "/net-scan-64x48.vks", capture);
    ASSERT_EQ(0, ex.exit_code) << ex.err;
    const RunResult imp = import({capture, "-o", file("named.vks")});
    ASSERT_EQ(0, imp.exit_code) << imp.err;
    const vk::session::Session s = parsed(file("named.vks"));
    const std::string expected = "imported from: " + file("two") + "\\x0alines .pcapng";
    EXPECT_NE(s.comments.end(), std::find(s.comments.begin(), s.comments.end(), expected))
        << read_file(file("named.vks")).substr(0, 400);
}

TEST_F(CaptureTools, TheDissectorReadsTheStatusInUsbVendorRequests)
{
    const std::string reply = "4e45544320000000f60b12000004070b514d2046343130544b4a76" + std::string(106, '0');
    const std::string text = "vksession 1\n"
                             "usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n"
                             "usb-ctrl 001/002 40 70 0000 0000 000c 12 4e45544310000000f60b1200\n"
                             "usb-ctrl 001/002 c0 71 0000 0000 0050 80 " + reply + "\n"
                             "end 2\n";
    std::ofstream(file("status.vks")) << text;
    ASSERT_EQ(0, export_session(file("status.vks"), file("status.pcapng")).exit_code);
    std::vector<std::pair<std::uint64_t, Bytes>> usbmon;
    std::vector<std::string> notes;
    vk::capture::export_session(
        parsed(file("status.vks")),
        [&](std::uint64_t t, vk::capture::ByteSpan f) { usbmon.emplace_back(t, Bytes(f.begin(), f.end())); }, &notes);
    write_bytes(file("status-usbpcap.pcap"), pcap_bytes(usbpcap_of(usbmon)));
    for (const char *name : {"status.pcapng", "status-usbpcap.pcap"}) {
        const RunResult r = tshark({"-r", file(name), "-X", "lua_script:" + kDissector, "-Y", "vkstatus", "-T",
                                    "fields", "-e", "vkusbstatus.request", "-e", "vkstatus.request_flag", "-e",
                                    "vkstatus.model", "-e", "vkstatus.high_error.error", "-e", "vkstatus.low_error"});
        ASSERT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ((std::vector<std::string>{"0x70\t0x10\t\t\t", "0x71\t\tQM F410TKJv\t1\t0x07"}), lines(r.out))
            << name << "\n" << r.out << r.err;
    }
}

TEST_F(CaptureTools, BrokenCapturesAreRefusedWithAClearMessage)
{
    // A small good network capture to break.
    ASSERT_EQ(0, export_session(kExamples + "/net-scan-64x48.vks", file("net.pcapng")).exit_code);
    ASSERT_EQ(0, tshark({"-r", file("net.pcapng"), "-F", "pcap", "-w", file("net.pcap")}).exit_code);
    PcapFile good;
    ASSERT_TRUE(read_pcap(file("net.pcap"), &good));
    const Bytes whole = pcap_bytes(good);

    // A copy that stops inside the last record: the packets before it are
    // imported, with a warning naming the last whole one.
    Bytes truncated(whole.begin(), whole.end() - 100);
    std::size_t whole_records = 0;
    for (std::size_t at = 24; at + 16 <= truncated.size(); ++whole_records) {
        at += 16 + vk::capture::le32(&truncated[at + 8]);
        if (at > truncated.size())
            break;
    }
    const std::string cut_warning = "warning: the capture file stops inside a record, after packet " +
                                    std::to_string(whole_records) + ", the last whole one";
    Bytes claims_4g = whole;
    // The fourth record's captured length: 4 GB.
    std::size_t at = 24;
    for (int i = 0; i < 3; ++i)
        at += 16 + vk::capture::le32(&claims_4g[at + 8]);
    std::memset(&claims_4g[at + 8], 0xff, 4);
    PcapFile other_link = good;
    other_link.link = 147; // a private link type
    // pcapng: two interfaces of one link type (nanosecond time stamps, a
    // packet on each) is read; two of different types is refused.
    auto two_interfaces = [&](int second_link) {
        Bytes b = vk::capture::pcapng_head(vk::capture::kLinkEthernet, "test");
        const Bytes head2 = vk::capture::pcapng_head(second_link, "test");
        // The second head's interface block follows its section header block.
        const std::size_t shb = vk::capture::le32(&head2[4]);
        b.insert(b.end(), head2.begin() + static_cast<long>(shb), head2.end());
        for (std::size_t i = 0; i < good.records.size(); ++i) {
            Bytes p = vk::capture::pcapng_packet(1700000000ull * 1000000000ull + i * 1000, good.records[i].bytes);
            p[8] = static_cast<std::uint8_t>(i % 2); // interface 0 or 1
            b.insert(b.end(), p.begin(), p.end());
        }
        return b;
    };
    struct Case {
        const char *what;
        Bytes bytes;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"truncated", truncated, 0, cut_warning},
        {"a record of 4 GB", claims_4g, 1, "packet 4: "},
        {"another link type", pcap_bytes(other_link), 1, "link type 147 is not one this reads"},
        {"two interfaces, one link type", two_interfaces(vk::capture::kLinkEthernet), 0, "exchanges written"},
        {"two interfaces, two link types", two_interfaces(vk::capture::kLinkSll), 1,
         "packet 1: an interface has a type 113 different"},
        {"not a capture", Bytes(100, 'x'), 1, "vksim import: "},
        {"empty", Bytes(), 1, "vksim import: "},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string path = file("broken" + std::to_string(++n) + ".pcap");
        write_bytes(path, c.bytes);
        const RunResult r = import({path, "-o", file("broken.vks")});
        EXPECT_EQ(c.status, r.exit_code) << c.what << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
    }
    // The bad command lines.
    const RunResult no_file = import({});
    EXPECT_EQ(2, no_file.exit_code);
    EXPECT_NE(std::string::npos, no_file.err.find("no CAPTURE given")) << no_file.err;
    const RunResult bad_device = import({file("broken1.pcap"), "--device", "1:2"});
    EXPECT_EQ(2, bad_device.exit_code);
    EXPECT_NE(std::string::npos, bad_device.err.find("--device needs a bus and an address")) << bad_device.err;
}

// A capture that stops in the middle of the scan (tcpdump stopped before
// it wrote its last packets) imports to a cut session; its replay stops
// where the capture does and says so.
TEST_F(CaptureTools, ACaptureThatEndsInTheImageReplaysToWhereItEnds)
{
    ASSERT_EQ(0, export_session(kExamples + "/net-scan-64x48.vks", file("net.pcapng")).exit_code);
    ASSERT_EQ(0, tshark({"-r", file("net.pcapng"), "-F", "pcap", "-w", file("net.pcap")}).exit_code);
    PcapFile pcap;
    ASSERT_TRUE(read_pcap(file("net.pcap"), &pcap));
    // Up to the third of the scanner's data segments.
    PcapFile cut = pcap;
    cut.records.clear();
    std::size_t scanner_bytes = 0;
    for (std::size_t i = 0, seen = 0; i < pcap.records.size() && seen < 3; ++i) {
        cut.records.push_back(pcap.records[i]);
        if (const std::size_t n = scanner_payload(pcap.records[i].bytes))
            ++seen, scanner_bytes += n;
    }
    ASSERT_LT(cut.records.size(), pcap.records.size());
    write_bytes(file("cut.pcap"), pcap_bytes(cut));
    const RunResult imp = import({file("cut.pcap"), "-o", file("cut.vks")});
    ASSERT_EQ(0, imp.exit_code) << imp.err;
    EXPECT_NE(std::string::npos,
              imp.err.find("vksim import: connection 1 (10.77.0.1:40001 to 10.77.0.2:53550) is open where the capture "
                           "ends, after " +
                           std::to_string(scanner_bytes) + " bytes from the scanner; its last packet is " +
                           std::to_string(cut.records.size()) + ": the session is cut there\n"))
        << imp.err;
    const vk::session::Session s = parsed(file("cut.vks"));
    EXPECT_EQ(vk::session::Ending::Cut, s.ending);
    // vkscan gives up its read 2 s after the scanners stopped.
    const RunResult replay = run_for({kVksim, "replay", file("cut.vks"), "--", kVkscan, "--timeout", "2000", "scan",
                                      "net:10.77.0.2", "--size", "64x48", "-o", file("cut.png")},
                                     kLimitMs);
    EXPECT_NE(3, replay.exit_code) << replay.err;
    EXPECT_NE(std::string::npos,
              replay.err.find("vksim replay: " + file("cut.vks") +
                              ": the scanners stopped at the end of the session: the session ends after exchange " +
                              std::to_string(s.exchanges.size()) + " (line " +
                              std::to_string(s.exchanges.back().line) + "): the capture ends here\n"))
        << replay.err;
}

TEST_F(CaptureTools, ImportReadsStandardInputAndSaysWhatIsWrongWithItsCommandLine)
{
    ASSERT_EQ(0, export_session(kExamples + "/net-scan-64x48.vks", file("net.pcapng")).exit_code);
    ASSERT_EQ(0, export_session(kExamples + "/usb-scan-64x48.vks", file("usb.pcapng")).exit_code);
    for (const char *name : {"net", "usb"}) {
        const std::string capture = file(std::string(name) + ".pcapng");
        ASSERT_EQ(0, import({capture, "-o", file("from-file.vks")}).exit_code);
        // A file given as standard input is read as often as needed; a
        // pipe once, which a network capture whose host comes first needs.
        const RunResult redirected =
            run_for({"/bin/sh", "-c", kVksim + " import - -o " + file("redirected.vks") + " < " + capture}, kLimitMs);
        ASSERT_EQ(0, redirected.exit_code) << name << ": " << redirected.err;
        EXPECT_EQ(wire_text(parsed(file("from-file.vks"))), wire_text(parsed(file("redirected.vks")))) << name;
        const RunResult piped =
            run_for({"/bin/sh", "-c", "cat " + capture + " | " + kVksim + " import - -o " + file(std::string(name) + "-piped.vks")},
                    kLimitMs);
        if (std::string(name) == "net") {
            ASSERT_EQ(0, piped.exit_code) << piped.err;
            EXPECT_EQ(wire_text(parsed(file("from-file.vks"))), wire_text(parsed(file("net-piped.vks"))));
        } else {
            EXPECT_EQ(1, piped.exit_code) << piped.err;
            EXPECT_NE(std::string::npos, piped.err.find("vksim import: -: this capture needs a second reading"))
                << piped.err;
            EXPECT_FALSE(std::filesystem::exists(file("usb-piped.vks")));
        }
    }
    const std::string missing = file("missing.pcap");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // the whole of standard error
    };
    const Case cases[] = {
        {{"-"}, 2, "vksim import: reading the capture from standard input needs -o SESSION (see vksim import --help)\n"},
        {{file("net.pcapng"), file("usb.pcapng")},
         2,
         "vksim: import takes one CAPTURE ('" + file("usb.pcapng") + "' is a second one) (see vksim import --help)\n"},
        {{missing}, 1, "vksim import: " + missing + ": No such file or directory\n"},
        {{file("net.pcapng"), "-o", file("host.vks"), "--host", "10.77.0.9"},
         1,
         "vksim import: " + file("net.pcapng") +
             ": the capture shows no request or connect of host 10.77.0.9 to port 53550: nothing to import; the hosts "
             "that broadcast to or connect to port 53550 in it: 10.77.0.1 (--host names one)\n"},
    };
    for (const auto &c : cases) {
        const RunResult r = import(c.args);
        EXPECT_EQ(c.status, r.exit_code) << c.args[0];
        EXPECT_EQ(c.err, r.err) << c.args[0];
    }
    EXPECT_FALSE(std::filesystem::exists(file("host.vks")));
}
