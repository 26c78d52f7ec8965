// Record whole vkscan jobs against the simulated scanners with `vksim
// record`, then replay the sessions with `vksim replay` (no simulator scan
// logic involved): the same image, a report at the exchange where the
// program leaves the session, refusals of broken session files, and a
// recorder that cannot write which leaves the job alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/tools/run_tool.h"
#include "record/session/session.h"
#include "sim/scan/test_chart.h"
#include "tests/tools/png_read.h"
#include "tests/tools/scratch_dir.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

namespace {

const std::string kClosingScanner = CLOSING_SCANNER_PATH;
const std::string kRecorder = RECORDER_PATH;
const std::string kExamples = SESSION_EXAMPLES;
constexpr std::uint64_t kLimitMs = 60000;

struct Transport {
    const char *name;
    const char *sim;    // vksim mode that simulates the scanner for the recording
    const char *device; // as vkscan names it
    vk::session::Kind write_kind;
};

void PrintTo(const Transport &t, std::ostream *os) { *os << t.name; }

const Transport kTransports[] = {
    {"net", "net", "net:10.77.0.2", vk::session::Kind::TcpOut},
    {"usb", "usb", "usb:2", vk::session::Kind::UsbBulkOut},
};

std::vector<std::string> vkscan_scan(const std::string &device, const std::string &size, const std::string &png,
                                     const std::vector<std::string> &more = {})
{
    std::vector<std::string> argv{kVkscan, "scan", device, "--size", size, "-o", png};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

std::vector<std::string> then(std::vector<std::string> head, const std::vector<std::string> &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// vksim <sim> --quiet -- vksim record --out FILE -- COMMAND...
std::vector<std::string> recorded(const char *sim, const std::string &out, const std::vector<std::string> &command)
{
    return then({kVksim, sim, "--quiet", "--", kVksim, "record", "--out", out, "--"}, command);
}

std::vector<std::string> replayed(const std::string &file, const std::vector<std::string> &command,
                                  const char *mode = "--strict")
{
    return then({kVksim, "replay", file, mode, "--"}, command);
}

vk::session::Session parsed(const std::string &path)
{
    vk::session::Session s;
    vk::session::ParseError e;
    EXPECT_TRUE(vk::session::parse_session(read_file(path), &s, &e)) << path << ":" << e.line << ": " << e.reason;
    return s;
}

class RecordReplay : public WithScratchDir<testing::TestWithParam<Transport>> {
protected:
    RecordReplay() : WithScratchDir("vk_record_test") {}

    // Records a 64x48 scan into session.vks and returns the session.
    vk::session::Session record_scan()
    {
        const Transport &t = GetParam();
        const RunResult r = run_for(recorded(t.sim, file("session.vks"),
                                             vkscan_scan(t.device, "64x48", file("recorded.png"))),
                                    kLimitMs);
        EXPECT_EQ(0, r.exit_code) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("exchanges recorded into " + file("session.vks"))) << r.err;
        // Recording changed nothing the program saw: the image is the chart.
        std::vector<std::uint8_t> chart(64 * 48 * 3);
        vk::simscan::fill_chart(64, 48, 0, chart.data(), chart.size());
        Image png;
        EXPECT_TRUE(read_png_rgb(file("recorded.png"), &png));
        EXPECT_TRUE(png.rgb == chart) << "the recorded job's image differs from the simulator's chart";
        return parsed(file("session.vks"));
    }

    std::string dir_;
};

// The first host write of the session: the scan command.
int first_write(const vk::session::Session &s, vk::session::Kind kind, int *line)
{
    for (std::size_t i = 0; i < s.exchanges.size(); ++i)
        if (s.exchanges[i].kind == kind) {
            *line = s.exchanges[i].line;
            return static_cast<int>(i) + 1;
        }
    return 0;
}

std::string zstd_compressed(const std::string &text)
{
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
    return out;
}

std::string gzip_compressed(const std::string &text)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void write_file(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Line numbers (1-based) of the exchanges of a kind that carry bytes.
std::vector<int> data_lines(const vk::session::Session &s, vk::session::Kind kind)
{
    std::vector<int> out;
    for (const auto &e : s.exchanges)
        if (e.kind == kind && !e.bytes.empty())
            out.push_back(e.line);
    return out;
}

// The first n lines of a text.
std::string first_lines(const std::string &text, int n)
{
    std::size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; ++i)
        at = text.find('\n', at) + 1;
    return text.substr(0, at);
}

} // namespace

TEST_P(RecordReplay, CompressedSessionsReplayWhateverTheirName)
{
    const Transport &t = GetParam();
    record_scan();
    const std::string text = read_file(file("session.vks"));
    const std::pair<std::string, std::string> copies[] = {
        {"zstd.vks", zstd_compressed(text)}, {"gzip.session", gzip_compressed(text)}, {"plain.gz", text}};
    for (const auto &[name, bytes] : copies) {
        write_file(file(name), bytes);
        std::filesystem::remove(file("replayed.png"));
        const RunResult r = run_for(replayed(file(name), vkscan_scan(t.device, "64x48", file("replayed.png"))), kLimitMs);
        ASSERT_EQ(0, r.exit_code) << name << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find("the program followed " + file(name) + " to its end")) << r.err;
        EXPECT_EQ(read_file(file("recorded.png")), read_file(file("replayed.png"))) << name;
    }
    // A copy that stops inside the compressed data is refused before COMMAND runs.
    const std::string z = zstd_compressed(text);
    write_file(file("cut.vks.zst"), z.substr(0, z.size() - 5));
    const RunResult r = run_for(replayed(file("cut.vks.zst"), vkscan_scan(t.device, "64x48", file("never.png"))), kLimitMs);
    EXPECT_EQ(1, r.exit_code) << r.err;
    EXPECT_EQ("vksim replay: " + file("cut.vks.zst") + ": the zstd data is cut short after byte " +
                  std::to_string(z.size() - 5) + " of the file: the file was truncated; not running " + kVkscan + "\n",
              r.err);
    EXPECT_FALSE(std::filesystem::exists(file("never.png")));
}

TEST_P(RecordReplay, CutSessionReplaysToWhereItStopsAndSaysWhy)
{
    // A session that stops after the fourth image chunk (USB) or the scan
    // reply's header (network): the program gets that far and is stopped
    // where the session ends (the USB unit vanishes, the connection is
    // reset: the library's Read then ends at its time-out), and the report
    // says how the recording ended.
    const Transport &t = GetParam();
    const vk::session::Session s = record_scan();
    ASSERT_EQ(vk::session::kVersion, s.version);
    const std::string text = read_file(file("session.vks"));
    const std::vector<int> in_lines =
        data_lines(s, t.write_kind == vk::session::Kind::TcpOut ? vk::session::Kind::TcpIn : vk::session::Kind::UsbBulkIn);
    ASSERT_GE(in_lines.size(), 2u);
    const int last_line = in_lines[std::min<std::size_t>(4, in_lines.size() - 2)];
    int kept = 0;
    for (const auto &e : s.exchanges)
        kept += e.line <= last_line;
    const std::string cut = first_lines(text, last_line);
    const std::pair<std::string, std::string> cases[] = {
        {cut, "it was cut short"},
        {cut + "died SIGSEGV\n", "the recorded program died of SIGSEGV"},
    };
    for (const auto &[body, how] : cases) {
        write_file(file("cut.vks"), body);
        const RunResult r = run_for(
            replayed(file("cut.vks"), vkscan_scan(t.device, "64x48", file("cut.png"), {"--timeout", "2000"})), kLimitMs);
        EXPECT_EQ(1, r.exit_code) << how << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find("vkscan: read from " + std::string(t.device) + " failed")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("vksim replay: " + file("cut.vks") +
                                                ": the scanners stopped at the end of the session: the session ends "
                                                "after exchange " +
                                                std::to_string(kept) + " (line " + std::to_string(last_line) + "): " + how +
                                                "\n"))
            << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("divergence")) << r.err;
        EXPECT_LT(r.elapsed_ms, 20000u) << "the replay ends with the program";
    }
}

TEST_P(RecordReplay, SessionDiffNamesTheExchangeAndByteThatDiffer)
{
    const Transport &t = GetParam();
    const vk::session::Session s = record_scan();
    const std::string text = read_file(file("session.vks"));
    const RunResult same = run_for({kVksim, "session", "diff", file("session.vks"), file("session.vks")}, kLimitMs);
    EXPECT_EQ(0, same.exit_code) << same.out << same.err;
    EXPECT_NE(std::string::npos, same.out.find("\nsummary: no difference;")) << same.out;
    // One image byte changed: byte 100 of the last image chunk that has one.
    int line = 0;
    for (const auto &e : s.exchanges)
        if ((e.kind == vk::session::Kind::TcpIn || e.kind == vk::session::Kind::UsbBulkIn) && e.bytes.size() > 100)
            line = e.line;
    ASSERT_GT(line, 0);
    int exchange = 0;
    for (const auto &e : s.exchanges)
        exchange += e.line <= line;
    const std::size_t start = first_lines(text, line - 1).size();
    const std::size_t end = text.find('\n', start);
    const std::size_t hex = text.rfind(' ', end) + 1;
    std::string changed = text;
    changed[hex + 200] = changed[hex + 200] == '0' ? '1' : '0';
    write_file(file("changed.vks"), changed);
    const RunResult r = run_for({kVksim, "session", "diff", file("session.vks"), file("changed.vks")}, kLimitMs);
    EXPECT_EQ(3, r.exit_code) << r.out << r.err;
    const std::string where = "exchange " + std::to_string(exchange) + " (line " + std::to_string(line) + ") byte 100";
    EXPECT_NE(std::string::npos, r.out.find("A " + where + ", B " + where + "\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("^^ first difference at byte 100\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("summary: 1 of 1 connections and devices differ")) << r.out;

    const RunResult info = run_for({kVksim, "session", "info", file("changed.vks")}, kLimitMs);
    EXPECT_EQ(0, info.exit_code) << info.err;
    for (const std::string &item :
         {std::string("command:     vkscan scan ") + t.device, std::string("exchanges:   ") + std::to_string(s.exchanges.size()),
          std::string("ended:       the recorded program exited")})
        EXPECT_NE(std::string::npos, info.out.find(item)) << item << "\n" << info.out;
}

TEST_P(RecordReplay, ReplayedJobWritesTheSamePng)
{
    const Transport &t = GetParam();
    record_scan();
    for (const char *mode : {"--strict", "--loose"}) {
        std::filesystem::remove(file("replayed.png"));
        const RunResult r =
            run_for(replayed(file("session.vks"), vkscan_scan(t.device, "64x48", file("replayed.png")), mode), kLimitMs);
        ASSERT_EQ(0, r.exit_code) << mode << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find("the program followed")) << r.err;
        EXPECT_EQ(read_file(file("recorded.png")), read_file(file("replayed.png"))) << mode;
    }
}

TEST_P(RecordReplay, OneOtherCommandByteFailsAtThatExchange)
{
    const Transport &t = GetParam();
    const vk::session::Session s = record_scan();
    int line = 0;
    const int exchange = first_write(s, t.write_kind, &line);
    ASSERT_GT(exchange, 0);
    // 65 pixels wide: byte 4 of the command block is 0x41 instead of 0x40.
    const RunResult r =
        run_for(replayed(file("session.vks"), vkscan_scan(t.device, "65x48", file("other.png"))), kLimitMs);
    EXPECT_EQ(3, r.exit_code) << r.err;
    EXPECT_LT(r.elapsed_ms, 15000u) << "the program is stopped soon after it diverged";
    const std::string report = "vksim replay: " + file("session.vks") + ": divergence at exchange " +
                               std::to_string(exchange) + " (line " + std::to_string(line) + "): the program wrote other bytes";
    EXPECT_NE(std::string::npos, r.err.find(report)) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("  expected (16 bytes): 53 43 41 4e 40 00 00 00 30 00 00 00 00 00 00 00\n"
                         "  actual   (16 bytes): 53 43 41 4e 41 00 00 00 30 00 00 00 00 00 00 00\n"
                         "                                   ^^ first difference at byte 4\n"))
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(file("other.png")));
}

TEST_P(RecordReplay, ProgramThatStopsEarlyIsReported)
{
    // The session scanned; the replayed program only lists the scanners.
    const Transport &t = GetParam();
    record_scan();
    const RunResult r = run_for(replayed(file("session.vks"), {kVkscan, "list", std::string("--") + t.name}), kLimitMs);
    EXPECT_EQ(3, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("divergence at exchange")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the program ended without")) << r.err;
}

TEST_P(RecordReplay, StrictReplayKeepsTheScannersPauses)
{
    // A scanner streaming at 20 kB/s: 9216 bytes take about 0.45 s, noted as
    // pauses. A strict replay waits them out between the scan command and
    // the last image byte, so the replayed transfer takes about their sum at
    // least (a lower bound, less a little for the millisecond rounding: a
    // loaded machine only makes it longer).
    const Transport &t = GetParam();
    const RunResult rec = run_for(then({kVksim, t.sim, "--quiet", "--rate", "20000", "--", kVksim, "record", "--out",
                                        file("slow.vks"), "--"},
                                       vkscan_scan(t.device, "64x48", file("slow.png"))),
                                  kLimitMs);
    ASSERT_EQ(0, rec.exit_code) << rec.err;
    std::uint64_t paused = 0;
    for (const auto &e : parsed(file("slow.vks")).exchanges)
        if (!e.bytes.empty() && (e.kind == vk::session::Kind::TcpIn || e.kind == vk::session::Kind::UsbBulkIn))
            paused += e.pause_ms;
    ASSERT_GE(paused, 200u) << "the slow scanner's pauses are in the session";
    const RunResult r =
        run_for(replayed(file("slow.vks"), vkscan_scan(t.device, "64x48", file("replayed.png"))), kLimitMs);
    ASSERT_EQ(0, r.exit_code) << r.err;
    const std::size_t at = r.out.find(" bytes in ");
    ASSERT_NE(std::string::npos, at) << r.out;
    const double transfer_s = std::stod(r.out.substr(at + 10));
    EXPECT_GE(transfer_s * 1000.0, 0.9 * static_cast<double>(paused)) << r.out;
    EXPECT_EQ(read_file(file("slow.png")), read_file(file("replayed.png")));
}

INSTANTIATE_TEST_SUITE_P(Transports, RecordReplay, testing::ValuesIn(kTransports),
                         [](const auto &info) { return std::string(info.param.name); });

class SessionFiles : public WithScratchDir<> {
protected:
    SessionFiles() : WithScratchDir("vk_record_test") {}
};

TEST_F(SessionFiles, ScannerClosedMidImageReplaysTheSameReadResult)
{
    // 16-byte header, then 5000 of the 9216 image bytes, then the end of the
    // stream: five 1000-byte Reads are filled, the sixth fails.
    const auto scan = vkscan_scan("net:10.77.0.2", "64x48", file("x.png"), {"--timeout", "1000", "--request", "1000"});
    const RunResult rec = run_for(
        then({kClosingScanner, "5000", "--", kVksim, "record", "--out", file("closed.vks"), "--"}, scan), kLimitMs);
    ASSERT_EQ(1, rec.exit_code) << rec.err;
    const std::string failure = "vkscan: read from net:10.77.0.2 failed after 5000 of 9216 bytes\n";
    ASSERT_NE(std::string::npos, rec.err.find(failure)) << rec.err;
    const vk::session::Session s = parsed(file("closed.vks"));
    ASSERT_TRUE(std::any_of(s.exchanges.begin(), s.exchanges.end(),
                            [](const auto &e) { return e.kind == vk::session::Kind::TcpEof; }));

    for (const char *mode : {"--strict", "--loose"}) {
        const RunResult r = run_for(replayed(file("closed.vks"), scan, mode), kLimitMs);
        EXPECT_EQ(1, r.exit_code) << mode << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(failure)) << mode << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find("the program followed")) << mode << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(file("x.png")));
    }
}

// The pid a shell wrote into path, once it is there (0 after 10 s without).
pid_t pid_in(const std::string &path)
{
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(path);
        long pid = 0;
        if (in >> pid && pid > 0)
            return static_cast<pid_t>(pid);
        usleep(10000);
    }
    return 0;
}

// A process that is gone, or only waits to be reaped.
bool ended(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t paren = text.rfind(')');
    return paren == std::string::npos || text.compare(paren, 4, ") Z ") == 0;
}

TEST_F(SessionFiles, ProgramThatStopsReadingMidImageIsReportedWhereItLeft)
{
    // A slow scan (76800 image bytes at 20 kB/s) replayed; its program is
    // stopped (SIGINT to vkscan alone, not to vksim) 1.5 s in: it cancels,
    // writes STOP, and closes. The report names the exchange it was reading
    // and how much of it the program took.
    for (const Transport &t : kTransports) {
        SCOPED_TRACE(t.name);
        const vk::session::Kind read_kind =
            t.write_kind == vk::session::Kind::TcpOut ? vk::session::Kind::TcpIn : vk::session::Kind::UsbBulkIn;
        std::filesystem::remove(file("scan.pid"));
        const auto scan = vkscan_scan(t.device, "160x160", file("m.png"));
        const RunResult rec = run_for(then({kVksim, t.sim, "--quiet", "--rate", "20000", "--", kVksim, "record",
                                            "--out", file("slow.vks"), "--"},
                                           scan),
                                      kLimitMs);
        ASSERT_EQ(0, rec.exit_code) << rec.err;
        const vk::session::Session s = parsed(file("slow.vks"));
        std::string line;
        for (const auto &a : scan)
            line += "'" + a + "' ";
        std::thread stopper([&] {
            if (const pid_t pid = pid_in(file("scan.pid"))) {
                usleep(1500000);
                kill(pid, SIGINT);
            }
        });
        const RunResult r = run_for(
            replayed(file("slow.vks"), {"/bin/sh", "-c", line + "& echo $! > " + file("scan.pid") + "; wait $!"}),
            kLimitMs);
        stopper.join();
        EXPECT_EQ(3, r.exit_code) << r.err;
        // Over USB the units vanish at the divergence and vkscan's close
        // outlasts the grace: it is ended before its message.
        const bool net = read_kind == vk::session::Kind::TcpIn;
        const std::string cancelled = "vkscan: scan of " + std::string(t.device) + " cancelled after ";
        const std::size_t c = r.err.find(cancelled);
        if (net) {
            ASSERT_NE(std::string::npos, c) << r.err;
        }
        const std::string stopped = "): the program stopped after ";
        const std::size_t at = r.err.find(stopped);
        ASSERT_NE(std::string::npos, at) << r.err;
        int exchange = 0, exchange_line = 0;
        std::size_t of = 0, size = 0;
        ASSERT_EQ(4, std::sscanf(r.err.c_str() + at + stopped.size(), "%zu of the %zu bytes of exchange %d (line %d)",
                                 &of, &size, &exchange, &exchange_line))
            << r.err;
        EXPECT_NE(std::string::npos, r.err.find("divergence at exchange " + std::to_string(exchange) + " (line " +
                                                std::to_string(exchange_line) + stopped))
            << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find(" and wrote STOP\n  expected (0 bytes): (nothing)\n  actual   (16 bytes): 53 54 4f 50"))
            << r.err;
        ASSERT_GT(exchange, 0);
        ASSERT_LE(static_cast<std::size_t>(exchange), s.exchanges.size());
        const vk::session::Exchange &e = s.exchanges[static_cast<std::size_t>(exchange) - 1];
        EXPECT_EQ(read_kind, e.kind);
        EXPECT_EQ(exchange_line, e.line);
        EXPECT_EQ(e.bytes.size(), size);
        EXPECT_LT(of, size);
        // What the program read: the 16-byte reply head and image_read image
        // bytes. Over the network a close that drains right after STOP may
        // have taken the rest of the scanner's last burst (about 1000 bytes at
        // this rate) before the replay looked; over USB the library may hold
        // part of a packet it has not handed on.
        std::size_t before = 0;
        for (int i = 0; i + 1 < exchange; ++i) {
            const vk::session::Exchange &x = s.exchanges[static_cast<std::size_t>(i)];
            if (x.kind == read_kind && x.channel == e.channel && x.device == e.device)
                before += x.bytes.size();
        }
        if (c != std::string::npos) {
            const std::size_t image_read = std::stoul(r.err.substr(c + cancelled.size()));
            EXPECT_GE(before + of, 16 + image_read) << r.err;
            EXPECT_LE(before + of, 16 + image_read + 2000) << r.err;
        }
        EXPECT_LT(before + of, 16 + 160 * 160 * 3u) << "the program stopped mid-image";
    }
}

TEST_F(SessionFiles, DivergenceEndsTheCommandsWholeProcessGroup)
{
    // COMMAND is a shell with a background child; the scan diverges (65
    // pixels wide where the session has 64). In the first the shell waits
    // for vkscan, which still waits when the grace after the divergence
    // ends; in the second the shell leaves vkscan running too and ends by
    // itself first. Either way no process of the group outlives vksim.
    const RunResult rec = run_for(recorded("net", file("s.vks"), vkscan_scan("net:10.77.0.2", "64x48", file("a.png"))),
                                  kLimitMs);
    ASSERT_EQ(0, rec.exit_code) << rec.err;
    const std::string scan = kVkscan + " scan net:10.77.0.2 --size 65x48 -o " + file("b.png");
    for (const std::string &tail : {scan, scan + " & sleep 1"}) {
        std::filesystem::remove(file("bg.pid"));
        // The child's output does not hold vksim's pipes open.
        const std::string script = "sleep 30 >/dev/null 2>&1 & echo $! > " + file("bg.pid") + "; " + tail;
        const RunResult r = run_for(replayed(file("s.vks"), {"/bin/sh", "-c", script}), kLimitMs);
        EXPECT_EQ(3, r.exit_code) << tail << "\n" << r.err;
        EXPECT_LT(r.elapsed_ms, 20000u) << tail;
        const pid_t background = pid_in(file("bg.pid"));
        ASSERT_GT(background, 0) << tail;
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = ended(background);
            if (!gone)
                usleep(20000);
        }
        EXPECT_TRUE(gone) << tail << ": the shell's background child outlived vksim";
        if (!gone)
            kill(background, SIGKILL);
    }
}

// The committed example `name` with edit applied to its lines (the end
// count follows the exchanges left).
std::string edited_example(const std::string &name, const std::function<void(std::vector<std::string> &)> &edit)
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(kExamples + "/" + name));
    for (std::string l; std::getline(in, l);)
        if (l.rfind("end ", 0) != 0)
            lines.push_back(l);
    edit(lines);
    std::size_t exchanges = 0;
    std::string out;
    for (const auto &l : lines) {
        out += l + "\n";
        const bool header = l.empty() || l[0] == '#' || l.rfind("vksession", 0) == 0 || l.rfind("net ", 0) == 0 ||
                            l.rfind("usb device", 0) == 0 || l.rfind("usb serial", 0) == 0;
        exchanges += header ? 0 : 1;
    }
    return out + "end " + std::to_string(exchanges) + "\n";
}

void drop_lines(std::vector<std::string> &lines, const std::vector<std::string> &starts)
{
    std::erase_if(lines, [&](const std::string &l) {
        return std::any_of(starts.begin(), starts.end(), [&](const std::string &s) { return l.rfind(s, 0) == 0; });
    });
}

TEST_F(SessionFiles, EditedSessionsAreReportedWhereTheProgramLeavesThem)
{
    struct Case {
        const char *name;
        std::string session;
        const char *device;
        const char *mode;
        int exit_code;
        std::string report; // in standard error; empty: the replay follows
    };
    const Case cases[] = {
        {"net: the session closes where the program writes its command",
         edited_example("net-scan-64x48.vks",
                        [](auto &l) { drop_lines(l, {"tcp-out ", "tcp-in ", "tcp-eof "}); }),
         "net:10.77.0.2", "--strict", 3,
         "(line 8): the program wrote more on connection 1 where the session has it close\n"
         "  expected (0 bytes): (nothing)\n"
         "  actual   (16 bytes): 53 43 41 4e 40 00 00 00 30 00 00 00 00 00 00 00\n"},
        {"net: a status request during a long recorded pause",
         edited_example("net-scan-64x48.vks",
                        [](auto &l) {
                            for (auto &line : l)
                                if (line.rfind("tcp-in 1 ffff", 0) == 0)
                                    line.insert(9, "+3000 ");
                        }),
         "net:10.77.0.2", "--strict", 3,
         "divergence at exchange 6 (line 10): the program sent a 12-byte request to 10.77.0.2:53550 that the "
         "session holds no answer to, during the scanner's recorded pause of 3000 ms\n"},
        {"usb: a packet after the close stays unread",
         edited_example("usb-scan-64x48.vks",
                        [](auto &l) { l.push_back("usb-in 001/002 81 512 ok +5000 01020304"); }),
         "usb:2", "--strict", 3,
         "divergence at exchange 31 (line 36): the program left 4 bytes of the scanner's replies on 001/002 unread\n"},
        {"usb: the session holds no interface claim",
         edited_example("usb-scan-64x48.vks", [](auto &l) { drop_lines(l, {"usb-claim "}); }), "usb:2", "--strict",
         3, "divergence at exchange 7 (line 12): the program made an interface claim on 001/002 that the session does "
            "not hold\n"},
        {"usb: loose replay does not compare claims",
         edited_example("usb-scan-64x48.vks", [](auto &l) { drop_lines(l, {"usb-claim "}); }), "usb:2", "--loose", 0,
         ""},
    };
    for (const Case &c : cases) {
        std::ofstream(file("edited.vks"), std::ios::binary) << c.session;
        const RunResult r = run_for(replayed(file("edited.vks"), vkscan_scan(c.device, "64x48", file("e.png")), c.mode),
                                    kLimitMs);
        EXPECT_EQ(c.exit_code, r.exit_code) << c.name << "\n" << r.err;
        if (c.report.empty())
            EXPECT_NE(std::string::npos, r.err.find("the program followed")) << c.name << "\n" << r.err;
        else
            EXPECT_NE(std::string::npos, r.err.find(c.report)) << c.name << "\n" << r.err;
    }
}

TEST_F(SessionFiles, RecordedRequestsReplayByTheirKind)
{
    // A status session replayed under a probe: the probe's request has no
    // recorded answer, strict or loose. A USB status session replayed by
    // the same command: the request's time stamp differs from the recorded
    // one by nature and is not compared.
    struct Case {
        const char *name;
        const char *sim;
        std::vector<std::string> recorded_command, replayed_command;
        const char *mode;
        int exit_code;
        std::string report;
    };
    const Case cases[] = {
        {"net status, probe, strict", "net", {kVkscan, "status", "net:10.77.0.2"}, {kVkscan, "probe", "10.77.0.2"},
         "--strict", 3,
         "the program sent a 8-byte request to 10.77.0.2:53550 that the session holds no answer to\n"},
        {"net status, probe, loose", "net", {kVkscan, "status", "net:10.77.0.2"}, {kVkscan, "probe", "10.77.0.2"},
         "--loose", 3,
         "the program sent a 8-byte request to 10.77.0.2:53550 that the session holds no answer to\n"},
        {"usb status, status, strict", "usb", {kVkscan, "status", "usb:2"}, {kVkscan, "status", "usb:2"}, "--strict", 0,
         "the program followed"},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(file("req.vks"));
        const RunResult rec = run_for(recorded(c.sim, file("req.vks"), c.recorded_command), kLimitMs);
        ASSERT_EQ(0, rec.exit_code) << c.name << "\n" << rec.err;
        const RunResult r = run_for(replayed(file("req.vks"), c.replayed_command, c.mode), kLimitMs);
        EXPECT_EQ(c.exit_code, r.exit_code) << c.name << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.report)) << c.name << "\n" << r.err;
    }
}

TEST_F(SessionFiles, FolderGivenAsTheSessionIsRefusedAsSuch)
{
    std::filesystem::create_directory(file("sessions"));
    const RunResult r = run_for(replayed(file("sessions"), {kVkscan, "status", "usb:2"}), 10000);
    EXPECT_EQ(1, r.exit_code) << r.err;
    EXPECT_EQ("vksim replay: cannot read " + file("sessions") + ": it is a folder; not running " + kVkscan + "\n", r.err);
}

TEST_F(SessionFiles, BrokenSessionIsRefusedAtStartWithItsLine)
{
    const std::string good = read_file(kExamples + "/net-scan-64x48.vks");
    ASSERT_FALSE(good.empty());
    const std::size_t lines = static_cast<std::size_t>(std::count(good.begin(), good.end(), '\n'));
    const std::size_t out_line = good.find("\ntcp-out ");
    ASSERT_NE(std::string::npos, out_line);
    const int out_line_no = static_cast<int>(std::count(good.begin(), good.begin() + out_line + 1, '\n')) + 1;
    struct Case {
        const char *name;
        std::string text;
        int line;
        const char *reason;
    };
    std::string odd = good;
    odd.erase(good.find('\n', out_line + 1) - 1, 1);
    std::string cut_at_line_end = good.substr(0, good.rfind("\nend ") + 1);
    const Case cases[] = {
        {"cut mid-line", good.substr(0, good.size() / 2), static_cast<int>(std::count(good.begin(), good.begin() + good.size() / 2, '\n')) + 1,
         "the line is cut short (no line end): the file was truncated"},
        {"cut at a line end", cut_at_line_end, static_cast<int>(lines),
         "the file ends without its 'end' line: it was cut short"},
        {"odd hex", odd, out_line_no, "hex payload has an odd number of digits (31)"},
        {"other version", "vksession 9" + good.substr(good.find('\n')), 1, "session version 9 is not supported"},
    };
    for (const Case &c : cases) {
        std::ofstream(file("broken.vks"), std::ios::binary) << c.text;
        const RunResult r = run_for(
            replayed(file("broken.vks"), vkscan_scan("net:10.77.0.2", "64x48", file("never.png"))), 10000);
        EXPECT_EQ(1, r.exit_code) << c.name << "\n" << r.err;
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ("vksim replay: " + file("broken.vks") + ":" + std::to_string(c.line) + ": " + c.reason +
                      (std::string(c.reason).find("not supported") != std::string::npos ? " (versions 1 to 2 are)" : "") +
                      "; not running " + kVkscan + "\n",
                  r.err)
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(file("never.png"))) << c.name;
    }
}

// A preload by hand in a sanitized build: the runtime is not the first
// library then, which is as it should be.
std::string preload_asan_options()
{
    const char *old = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (old && *old ? std::string(old) + ":" : "") + "verify_asan_link_order=0";
}

// Without vksim (the recorder preloaded by hand) an output that cannot be
// written leaves the program to run unrecorded; vksim record refuses it
// before COMMAND runs (record_stream_test).
TEST_F(SessionFiles, UnwritableRecorderOutputLeavesTheJobAlone)
{
    struct Case {
        const char *name;
        std::string out;
        const char *why;
    };
    std::filesystem::create_directory(file("a-folder"));
    const Case cases[] = {
        {"missing folder", file("missing/s.vks"), "No such file or directory"},
        {"a folder", file("a-folder"), "Is a directory"},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(file("u.png"));
        const RunResult r = run_for(then({kVksim, "net", "--quiet", "--", "/usr/bin/env", "LD_PRELOAD=" + kRecorder,
                                          "VKRECORD_OUT=" + c.out, preload_asan_options()},
                                         vkscan_scan("net:10.77.0.2", "64x48", file("u.png"))),
                                    kLimitMs);
        EXPECT_EQ(0, r.exit_code) << c.name << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.out.find("net:10.77.0.2: 64x48 image, 9216 bytes")) << c.name << "\n" << r.out;
        Image png;
        EXPECT_TRUE(read_png_rgb(file("u.png"), &png)) << c.name;
        EXPECT_EQ("vkrecord: cannot record into " + c.out + ": " + c.why + "; the program runs unrecorded\n", r.err)
            << c.name;
    }
}

TEST_F(SessionFiles, CommittedExamplesReplay)
{
    std::vector<std::uint8_t> chart(64 * 48 * 3);
    vk::simscan::fill_chart(64, 48, 0, chart.data(), chart.size());
    for (const auto &[name, device] : {std::pair{"net-scan-64x48.vks", "net:10.77.0.2"}, {"usb-scan-64x48.vks", "usb:2"}}) {
        const RunResult r = run_for(replayed(kExamples + "/" + name, vkscan_scan(device, "64x48", file("e.png"))), kLimitMs);
        ASSERT_EQ(0, r.exit_code) << name << "\n" << r.err;
        Image png;
        ASSERT_TRUE(read_png_rgb(file("e.png"), &png)) << name;
        EXPECT_TRUE(png.rgb == chart) << name;
    }
}

TEST_F(SessionFiles, OneProgramIsRecordedPerSession)
{
    // A command that runs two programs: the first to talk to a scanner keeps
    // the session, the second says it is not recorded and runs as usual.
    const std::string both = kVkscan + " status net:10.77.0.2 && " + kVkscan + " probe 10.77.0.2";
    const RunResult r = run_for(recorded("net", file("two.vks"), {"/bin/sh", "-c", both}), kLimitMs);
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("scanner at 10.77.0.2 answered")) << r.out;
    EXPECT_NE(std::string::npos,
              r.err.find("vkrecord: " + file("two.vks") + " already holds the session of an earlier process of this "
                                                          "command; process "))
        << r.err;
    const vk::session::Session s = parsed(file("two.vks"));
    ASSERT_EQ(1u, s.comments.size());
    EXPECT_NE(std::string::npos, s.comments[0].find("vkscan status net:10.77.0.2")) << s.comments[0];
    ASSERT_EQ(2u, s.exchanges.size());
    EXPECT_EQ(12u, s.exchanges[0].bytes.size()) << "the status request, not the probe's 8 bytes";
}

TEST_F(SessionFiles, UsbControlRequestsOutsideTheSessionAreReported)
{
    // The example scanned; `vkscan status` asks for the status without
    // enumerating: its first vendor request stands where the session has the
    // device-ID request (exchange 3). Loose does not check control requests
    // and finds the scan command missing (exchange 8).
    struct Case {
        const char *mode;
        std::string report;
    };
    const std::string file_name = kExamples + "/usb-scan-64x48.vks";
    const Case cases[] = {
        {"--strict", "vksim replay: " + file_name +
                         ": divergence at exchange 3 (line 8): the program made another control request on 001/002\n"
                         "  expected (8 bytes): a1 00 01 00 01 01 ab 00\n"
                         "  actual   (20 bytes): 40 70 00 00 00 00 0c 00 4e 45 54 43 10 00 00 00 "},
        {"--loose", "vksim replay: " + file_name +
                        ": divergence at exchange 8 (line 13): the program ended without writing these bytes to 001/002\n"
                        "  expected (16 bytes): 53 43 41 4e 40 00 00 00 30 00 00 00 00 00 00 00\n"
                        "  actual   (0 bytes): (nothing)\n"},
    };
    for (const Case &c : cases) {
        const RunResult r = run_for(replayed(file_name, {kVkscan, "status", "usb:2"}, c.mode), kLimitMs);
        EXPECT_EQ(3, r.exit_code) << c.mode << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.report)) << c.mode << "\n" << r.err;
    }
}

TEST_F(SessionFiles, SessionCommandLineAndUnreadableFiles)
{
    const std::string good = kExamples + "/net-scan-64x48.vks";
    write_file(file("cut.vks"), read_file(good).substr(0, 300));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // its start
    };
    const Case cases[] = {
        {{"diff", good}, 2, "vksim: wrong number of files for 'session diff'"},
        {{"info"}, 2, "vksim: wrong number of files for 'session info'"},
        {{"sideways", good}, 2, "vksim: unknown session mode 'sideways'"},
        {{}, 2, "vksim: no session mode given"},
        {{"info", file("missing.vks")}, 1, "vksim session info: " + file("missing.vks") + ": cannot read it: No such file"},
        {{"diff", good, file("cut.vks")}, 1, "vksim session diff: " + file("cut.vks") + ":5: the line is cut short"},
        {{"info", good}, 0, ""},
        {{"--help"}, 0, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{kVksim, "session"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_for(argv, 10000);
        EXPECT_EQ(c.status, r.exit_code) << r.err;
        EXPECT_EQ(0u, r.err.rfind(c.err, 0)) << r.err;
    }
}
