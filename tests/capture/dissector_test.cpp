// tshark with our dissector (tools/wireshark/vktransport.lua) on captures
// made of sessions by our own export (record/capture/session_export.h) and
// read from a file (nothing is captured): records of the simulated
// scanners' command set split over TCP segments at every byte position
// show the same blocks, field for field, as the same bytes unsplit; a URB
// id that a later USB transfer reuses does not make that transfer a status
// exchange.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "record/capture/pcapng_writer.h"
#include "record/capture/session_export.h"
#include "record/capture/usb_packet.h"
#include "record/session/hex.h"
#include "record/session/session.h"
#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"

using namespace tooltest;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string kTshark = "/usr/bin/tshark";
const std::string kDissector = DISSECTOR_PATH;

// A block: its mark, then little-endian words; pad zero bytes up to size.
Bytes block(const char *mark, std::initializer_list<std::uint32_t> words, std::size_t size)
{
    Bytes b(mark, mark + 4);
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    b.resize(size);
    return b;
}

std::string repeated(const std::string &text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each field a value of its own, so that a field read from the wrong
// bytes shows (SCNX: width, height, rate, x, y, then dpi 600, grey, feeder).
const Bytes kInfo = block("INFO", {}, 16);
const Bytes kCaps = block("CAPS", {3, 215900, 297000, 7, 600, 75}, 32);
const Bytes kScnx = block("SCNX", {0x0102, 0x0304, 0x05060708, 0x090a, 0x0b0c, 600u | 1u << 16 | 1u << 24}, 32);
const Bytes kStop = block("STOP", {}, 16);
const Bytes kImag = block("IMAG", {0, 0x0102, 0x0304}, 16) + Bytes(24, 0xa5);

// One connection: what the host sends, then what the scanner sends, each
// cut into segments at the given offsets.
struct Connection {
    Bytes host, scanner;
    std::vector<std::size_t> host_cuts, scanner_cuts;
};

void add_pieces(std::string *text, int *exchanges, const char *kind, int c, const Bytes &bytes,
                const std::vector<std::size_t> &cuts)
{
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (std::size_t to : ends) {
        *text += std::string(kind) + " " + std::to_string(c) + " " +
                 vk::session::to_hex(bytes.data() + from, to - from) + "\n";
        ++*exchanges;
        from = to;
    }
}

std::string session_text(const std::vector<Connection> &connections)
{
    std::string text = "vksession 2\nnet host 10.77.0.1/24\n";
    int exchanges = 0;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const int c = static_cast<int>(i) + 1;
        const Connection &k = connections[i];
        text += "tcp-connect " + std::to_string(c) + " 10.77.0.2 ok\n";
        add_pieces(&text, &exchanges, "tcp-out", c, k.host, k.host_cuts);
        add_pieces(&text, &exchanges, "tcp-in", c, k.scanner, k.scanner_cuts);
        text += "tcp-eof " + std::to_string(c) + "\ntcp-close " + std::to_string(c) + "\n";
        exchanges += 3;
    }
    return text + "end " + std::to_string(exchanges) + "\n";
}

// Every offset from 1 to n - 1, for bytes cut into one-byte segments.
std::vector<std::size_t> every_byte(std::size_t n)
{
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < n; ++i)
        cuts.push_back(i);
    return cuts;
}

// The blocks tshark shows, per connection in the order the connections
// came: each block as its tree ("Simulated scanner X" and its field lines).
std::vector<std::vector<std::string>> blocks_by_connection(const std::string &out)
{
    std::vector<std::vector<std::string>> connections;
    std::map<std::string, std::size_t> by_port;
    std::size_t current = 0;
    std::string *open = nullptr;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const std::string tcp = "Transmission Control Protocol, Src Port: ";
        if (line.rfind(tcp, 0) == 0) {
            // The host's port names the connection.
            const std::size_t src_end = line.find(',', tcp.size());
            const std::string src = line.substr(tcp.size(), src_end - tcp.size());
            const std::size_t dst_at = line.find("Dst Port: ") + 10;
            const std::string dst = line.substr(dst_at, line.find(',', dst_at) - dst_at);
            const std::string host = src == "53550" ? dst : src;
            const auto [it, fresh] = by_port.emplace(host, connections.size());
            if (fresh)
                connections.emplace_back();
            current = it->second;
            open = nullptr;
        } else if (line.rfind("Simulated scanner ", 0) == 0 && !connections.empty()) {
            connections[current].push_back(line);
            open = &connections[current].back();
        } else if (open && line.rfind("    ", 0) == 0) {
            *open += "\n" + line;
        } else {
            open = nullptr;
        }
    }
    return connections;
}

class Dissector : public WithScratchDir<> {
protected:
    Dissector() : WithScratchDir("vk_dissector") {}

    void SetUp() override
    {
        WithScratchDir::SetUp();
        ASSERT_TRUE(std::filesystem::exists(kTshark)) << kTshark << " is missing (scripts/install-deps.sh installs it)";
    }

    // The session of text exported into a pcapng file, each frame passed
    // through edit first; returns the file.
    std::string capture(const std::string &text,
                        const std::function<void(std::vector<Bytes> &)> &edit = [](std::vector<Bytes> &) {})
    {
        vk::session::Session s;
        vk::session::ParseError e;
        EXPECT_TRUE(vk::session::parse_session(text, &s, &e)) << e.line << ": " << e.reason;
        std::vector<std::uint64_t> times;
        std::vector<Bytes> frames;
        std::vector<std::string> notes;
        vk::capture::export_session(
            s,
            [&](std::uint64_t t, vk::capture::ByteSpan frame) {
                times.push_back(t);
                frames.emplace_back(frame.begin(), frame.end());
            },
            &notes);
        EXPECT_TRUE(notes.empty()) << notes.front();
        edit(frames);
        Bytes pcapng = vk::capture::pcapng_head(vk::capture::export_link(s), "dissector_test");
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Bytes packet = vk::capture::pcapng_packet(times[i], frames[i]);
            pcapng.insert(pcapng.end(), packet.begin(), packet.end());
        }
        const std::string path = file("capture.pcapng");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(pcapng.data()), static_cast<std::streamsize>(pcapng.size()));
        return path;
    }

    // tshark with the dissector on path, with args; its standard output.
    std::string tshark(const std::string &path, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{kTshark, "-r", path, "-X", "lua_script:" + kDissector};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.timeout_ms = 90000;
        o.env = {"HOME=" + dir_}; // no personal preferences or plugins
        const RunResult r = run(argv, o);
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("Lua")) << r.err;
        return r.out;
    }
};

TEST_F(Dissector, RecordsSplitAtEveryByteDecodeAsUnsplit)
{
    // Connection 0 of each kind unsplit; then the host's and the scanner's
    // bytes cut at p for every p inside them (the scanner's IMAG only
    // inside its header: the image after it is no record), and once a byte
    // a segment.
    std::vector<Connection> capsc{{kInfo, kCaps, {}, {}}}, scan{{kScnx + kStop, kImag, {}, {}}};
    for (std::size_t p = 1; p < kCaps.size(); ++p)
        capsc.push_back({kInfo, kCaps, p < kInfo.size() ? std::vector<std::size_t>{p} : std::vector<std::size_t>{},
                         {p}});
    for (std::size_t p = 1; p < kScnx.size() + kStop.size(); ++p)
        scan.push_back({kScnx + kStop, kImag, {p}, p < 16 ? std::vector<std::size_t>{p} : std::vector<std::size_t>{}});
    capsc.push_back({kInfo, kCaps, every_byte(kInfo.size()), every_byte(kCaps.size())});
    scan.push_back({kScnx + kStop, kImag, every_byte(kScnx.size() + kStop.size()), every_byte(16)});

    std::vector<Connection> all = capsc;
    all.insert(all.end(), scan.begin(), scan.end());
    // Every frame with the command set's tree in full.
    const auto shown = blocks_by_connection(tshark(capture(session_text(all)), {"-V", "-O", "vksimcmd"}));
    ASSERT_EQ(all.size(), shown.size());

    // What every connection of a kind shows: the records as the dissector
    // has always shown them unsplit.
    const std::vector<std::string> caps_blocks = {
        "Simulated scanner INFO\n    Block: INFO",
        "Simulated scanner CAPS\n    Block: CAPS\n    Flags: 0x00000003\n    Glass width (um): 215900\n"
        "    Glass height (um): 297000\n    Pages left: 7\n    Highest resolution: 600\n    Lowest resolution: 75",
    };
    const std::vector<std::string> scan_blocks = {
        "Simulated scanner SCNX\n    Block: SCNX\n    Width: 258\n    Height: 772\n    Rate (bytes/s): 84281096\n"
        "    X offset: 2314\n    Y offset: 2828\n    Resolution (dpi): 600\n    Mode: Gray (1)\n    Source: feeder (1)",
        "Simulated scanner STOP\n    Block: STOP",
        "Simulated scanner IMAG\n    Block: IMAG\n    Status: ok (0)\n    Width: 258\n    Height: 772\n"
        "    Image data: " + repeated("a5", 24),
    };
    for (std::size_t i = 0; i < capsc.size(); ++i)
        EXPECT_EQ(caps_blocks, shown[i]) << "INFO and CAPS, connection " << i << (i ? " (split)" : " (unsplit)");
    for (std::size_t i = 0; i < scan.size(); ++i)
        EXPECT_EQ(scan_blocks, shown[capsc.size() + i])
            << "SCNX, STOP and IMAG, connection " << i << (i ? " (split)" : " (unsplit)");
}

TEST_F(Dissector, AUrbIdReusedByAnotherControlTransferIsNoStatusExchange)
{
    // A status request and reply, then a standard descriptor read whose
    // URB (as a kernel reuses its memory) has the reply's id.
    const std::string reply = "4e45544320000000f60b12000004070b514d2046343130544b4a76" + std::string(106, '0');
    const std::string text = "vksession 1\n"
                             "usb device 001/002 vendor=3322 product=0a10 in=81 out=02 packet=512\n"
                             "usb-ctrl 001/002 40 70 0000 0000 000c 12 4e45544310000000f60b1200\n"
                             "usb-ctrl 001/002 c0 71 0000 0000 0050 80 " + reply + "\n"
                             "usb-ctrl 001/002 80 06 0100 0000 0012 18 120100020000004022330a10000101020301\n"
                             "end 3\n";
    const std::string path = capture(text, [](std::vector<Bytes> &frames) {
        std::uint64_t reply_id = 0;
        for (const Bytes &f : frames) {
            vk::capture::UsbPacket p;
            std::string why;
            ASSERT_EQ(vk::capture::Decode::Ok,
                      vk::capture::decode_usbmon(vk::capture::kLinkUsbLinuxMmapped, f, &p, &why)) << why;
            if (p.submit && p.has_setup && p.setup[1] == 0x71)
                reply_id = p.id;
        }
        ASSERT_NE(0u, reply_id);
        ASSERT_GE(frames.size(), 2u);
        for (std::size_t i = frames.size() - 2; i < frames.size(); ++i)
            for (int b = 0; b < 8; ++b) // the id, little-endian at the start of the usbmon header
                frames[i][static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(reply_id >> (8 * b));
    });
    const std::vector<std::string> fields = {"-Y", "vkusbstatus", "-T", "fields", "-e", "vkusbstatus.request",
                                             "-e", "vkstatus.model"};
    const std::string expected = "0x70\t\n0x71\tQM F410TKJv\n";
    EXPECT_EQ(expected, tshark(path, fields));
    // Two passes: the second dissects every frame again, as Wireshark does
    // when a frame is shown again.
    std::vector<std::string> two_pass = {"-2"};
    two_pass.insert(two_pass.end(), fields.begin(), fields.end());
    EXPECT_EQ(expected, tshark(path, two_pass));
}

} // namespace
