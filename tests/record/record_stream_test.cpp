// The recorder writes the session while the program runs: a program that
// dies mid-image (a fault, an abort, SIGKILL) leaves every exchange it made
// (SIGKILL: up to the last flush), plain or zstd; a slow scan's lines reach
// the file while it runs; a scan larger than what may wait for the writer
// ends as it does unrecorded; the session goes into a device, a FIFO or
// through a link without replacing them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "sim/scan/test_chart.h"
#include "tests/tools/png_read.h"
#include "tests/tools/run_tool.h"
#include "tests/tools/scratch_dir.h"
#include "tests/tools/tool_paths.h"

using namespace tooltest;

namespace {

constexpr std::uint64_t kLimitMs = 60000;
// A fault's exit status without the recorder: the sanitizer's report ends
// a sanitized program with 1.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kFaultStatus = 1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kFaultStatus = 1;
#else
constexpr int kFaultStatus = 128 + SIGSEGV;
#endif
#else
constexpr int kFaultStatus = 128 + SIGSEGV;
#endif
const std::string kDyingHost = DYING_HOST_PATH;

std::vector<std::string> recorded_scan(const std::string &out, const std::string &png,
                                       const std::vector<std::string> &record_options = {},
                                       const std::vector<std::string> &env = {},
                                       const std::vector<std::string> &scan_options = {"--size", "640x480"})
{
    std::vector<std::string> argv{kVksim, "net", "--quiet", "--", "/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const std::string &s : {kVksim, std::string("record"), std::string("--out"), out})
        argv.push_back(s);
    argv.insert(argv.end(), record_options.begin(), record_options.end());
    for (const std::string &s : {std::string("--"), kVkscan, std::string("scan"), std::string("net:10.77.0.2")})
        argv.push_back(s);
    argv.insert(argv.end(), scan_options.begin(), scan_options.end());
    argv.insert(argv.end(), {"-o", png});
    return argv;
}

struct SessionText {
    std::vector<std::string> lines;
    bool whole_lines = true;          // the text ends with a line end
    std::uint64_t received = 0;       // bytes of the tcp-in lines
};

// A preload by hand in a sanitized build: the runtime is not the first
// library then, which is as it should be.
std::string preload_asan_options()
{
    const char *old = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (old && *old ? std::string(old) + ":" : "") + "verify_asan_link_order=0";
}

SessionText lines_of(const std::string &text)
{
    SessionText s;
    s.whole_lines = text.empty() || text.back() == '\n';
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("tcp-in ", 0) == 0) {
            const std::string hex = line.substr(line.rfind(' ') + 1);
            if (hex.find_first_not_of("0123456789abcdef") == std::string::npos)
                s.received += hex.size() / 2;
        }
        s.lines.push_back(line);
    }
    return s;
}

// "dying after N bytes" in the program's standard error.
std::uint64_t died_after(const std::string &err)
{
    const std::size_t at = err.find("dying after ");
    return at == std::string::npos ? 0 : std::stoull(err.substr(at + 12));
}

class RecordStream : public WithScratchDir<> {
protected:
    RecordStream() : WithScratchDir("vk_record_stream") {}
};

} // namespace

TEST_F(RecordStream, ProgramDyingMidImageLeavesEveryExchange)
{
    struct Case {
        const char *name;
        const char *by;
        bool compress;
        int exit_code;
        const char *last; // the session's last line; null: an exchange
        const char *said; // vksim record's line
        const char *told; // replay's report of the end
        const char *pause_ms = "600"; // between the last byte received and the death
        bool all_flushed = true;      // every byte received is in the file
    };
    const Case cases[] = {
        {"fault", "segv", false, kFaultStatus, "died SIGSEGV", "ends where the program died of SIGSEGV",
         "the recorded program died of SIGSEGV"},
        {"fault, zstd", "segv", true, kFaultStatus, "died SIGSEGV", "ends where the program died of SIGSEGV",
         "the recorded program died of SIGSEGV"},
        {"abort", "abort", false, 128 + SIGABRT, "died SIGABRT", "ends where the program died of SIGABRT",
         "the recorded program died of SIGABRT"},
        // SIGKILL leaves what was flushed: all of it after a pause longer
        // than the flush interval.
        {"SIGKILL", "kill", false, 128 + SIGKILL, nullptr, "was cut short", "was cut short"},
        {"SIGKILL, zstd", "kill", true, 128 + SIGKILL, nullptr, "was cut short", "was cut short"},
        // Dying before the writer's stream goes quiet: a compressed file then
        // ends inside the stream's open frame, which the died line ends;
        // SIGKILL leaves that frame open (after a pause past the flush
        // interval and short of the quiet time, so not every byte need be
        // flushed on a busy machine).
        {"fault while writing, zstd", "segv", true, kFaultStatus, "died SIGSEGV",
         "ends where the program died of SIGSEGV", "the recorded program died of SIGSEGV", "0"},
        {"SIGKILL while writing, zstd", "kill", true, 128 + SIGKILL, nullptr, "was cut short", "was cut short", "200",
         false},
    };
    for (const Case &c : cases) {
        const std::string out = file(std::string("s-") + c.by + (c.compress ? ".vks.zst" : ".vks"));
        const RunResult r = run_for(recorded_scan(out, file("x.png"), {},
                                                  {"LD_PRELOAD=" + kDyingHost, preload_asan_options(), "DYING_AFTER=300000",
                                                   std::string("DYING_BY=") + c.by,
                                                   std::string("DYING_PAUSE_MS=") + c.pause_ms}),
                                    kLimitMs);
        EXPECT_EQ(c.exit_code, r.exit_code) << c.name << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.said)) << c.name << "\n" << r.err;
        const std::uint64_t seen = died_after(r.err);
        ASSERT_GE(seen, 300000u) << c.name << "\n" << r.err;
        std::string text = read_file(out);
        if (c.compress) {
            const RunResult z = run_for({ZSTD_TOOL, "-dc", out}, kLimitMs);
            // zstd's own tool decodes what an open frame holds, then says it ends early.
            if (c.all_flushed) {
                ASSERT_EQ(0, z.exit_code) << c.name << ": zstd -dc: " << z.err;
            }
            EXPECT_NE(text.substr(0, 11), "vksession 2") << c.name << ": not compressed";
            text = z.out;
        }
        const SessionText s = lines_of(text);
        ASSERT_FALSE(s.lines.empty()) << c.name;
        EXPECT_EQ("vksession 2", s.lines.front()) << c.name;
        EXPECT_TRUE(s.whole_lines) << c.name;
        if (c.all_flushed)
            EXPECT_EQ(seen, s.received) << c.name << ": the session does not hold every byte the program received";
        else
            EXPECT_GE(seen, s.received) << c.name;
        if (c.last)
            EXPECT_EQ(c.last, s.lines.back()) << c.name;
        else
            EXPECT_NE("died", s.lines.back().substr(0, 4)) << c.name;
        EXPECT_NE("end", s.lines.back().substr(0, 3)) << c.name;
        // Replay plays it to the point of death and says how it ended.
        const RunResult p = run_for({kVksim, "replay", out, "--", kVkscan, "scan", "net:10.77.0.2", "--size",
                                     "640x480", "-o", file("replayed.png")},
                                    kLimitMs);
        EXPECT_NE(std::string::npos, p.err.find(std::string("the session ends after exchange ")))
            << c.name << "\n" << p.err;
        EXPECT_NE(std::string::npos, p.err.find(c.told)) << c.name << "\n" << p.err;
    }
}

TEST_F(RecordStream, CompressedSessionHoldsTheSameText)
{
    const RunResult plain = run_for(recorded_scan(file("p.vks"), file("p.png")), kLimitMs);
    ASSERT_EQ(0, plain.exit_code) << plain.err;
    for (const auto &[name, options] :
         {std::pair{"s.vks.zst", std::vector<std::string>{}}, {"s.vks", std::vector<std::string>{"--compress"}}}) {
        const std::string out = file(std::string("z-") + name);
        const RunResult r = run_for(recorded_scan(out, file("z.png"), options), kLimitMs);
        ASSERT_EQ(0, r.exit_code) << name << "\n" << r.err;
        const RunResult z = run_for({ZSTD_TOOL, "-dc", out}, kLimitMs);
        ASSERT_EQ(0, z.exit_code) << name << ": " << z.err;
        // The same job (the chunking of the receives may differ).
        const SessionText a = lines_of(read_file(file("p.vks"))), b = lines_of(z.out);
        EXPECT_EQ(a.lines.front(), b.lines.front()) << name;
        EXPECT_EQ(a.received, b.received) << name;
        EXPECT_EQ("end ", b.lines.back().substr(0, 4)) << name;
        EXPECT_LT(std::filesystem::file_size(out) * 20, std::filesystem::file_size(file("p.vks"))) << name;
    }
}

TEST_F(RecordStream, SlowScanReachesTheFileWhileItRuns)
{
    // A 320x240 colour scan paced to about 4 s: its text (under 1 MB) is
    // written by age, within 100 ms of its oldest line, so the file holds
    // more of the image again and again before the program ends. Asked: at
    // least two such moments out of the forty or so the interval gives.
    constexpr std::uint64_t kImage = 320 * 240 * 3;
    const std::string out = file("slow.vks");
    std::atomic<bool> ended{false};
    RunResult r;
    std::thread job([&] {
        r = run_for(recorded_scan(out, file("slow.png"), {}, {}, {"--size", "320x240", "--rate", "57600"}), kLimitMs);
        ended = true;
    });
    std::set<std::uint64_t> partial; // image bytes in the file while the program ran, short of all
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs + 5000);
    while (!ended && std::chrono::steady_clock::now() < give_up) {
        const std::uint64_t held = lines_of(read_file(out)).received;
        if (held > 0 && held < kImage)
            partial.insert(held);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    job.join();
    ASSERT_EQ(0, r.exit_code) << r.err;
    const SessionText s = lines_of(read_file(out));
    EXPECT_EQ("end ", s.lines.back().substr(0, 4));
    EXPECT_LE(kImage, s.received);
    EXPECT_LE(2u, partial.size()) << "the file held part of the image at " << partial.size()
                                  << " moments of a 4 s scan; written at least every 100 ms, it grows about 40 times";
}

TEST_F(RecordStream, ScanLargerThanTheWritersQueueEndsWithTheSameImage)
{
    // 2048x1536 colour, 9 MiB: several times the 2 MiB of payload that may
    // wait for the writer. The recording threads wait for room and go on
    // as the writer takes the queue; the job ends with the chart.
    // The job takes about a second; a recorder that stops taking the
    // program's exchanges holds it for good.
    constexpr std::uint32_t kWidth = 2048, kHeight = 1536;
    constexpr std::uint64_t kJobLimitMs = 30000;
    const std::string out = file("large.vks");
    const RunResult r = run_for(recorded_scan(out, file("large.png"), {}, {}, {"--size", "2048x1536"}), kJobLimitMs);
    ASSERT_FALSE(r.timed_out) << "the recorded job did not end within " << kJobLimitMs / 1000 << " s; the session "
                              << "held " << lines_of(read_file(out)).received << " image bytes\n" << r.err;
    ASSERT_EQ(0, r.exit_code) << r.err;
    std::vector<std::uint8_t> chart(std::size_t{kWidth} * kHeight * 3);
    vk::simscan::fill_chart(kWidth, kHeight, 0, chart.data(), chart.size());
    Image png;
    ASSERT_TRUE(read_png_rgb(file("large.png"), &png));
    EXPECT_EQ(kWidth, png.width);
    EXPECT_EQ(kHeight, png.height);
    EXPECT_TRUE(png.rgb == chart) << "the recorded job's image differs from the simulator's chart";
    const SessionText s = lines_of(read_file(out));
    EXPECT_EQ("end ", s.lines.back().substr(0, 4));
    EXPECT_LE(chart.size(), s.received);
}

// A device or FIFO is written in place, a link followed: none is replaced.
TEST_F(RecordStream, SessionGoesIntoDevicesFifosAndLinks)
{
    // The scratch /tmp takes no device nodes: a file system of the test's
    // own (in its private mount namespace) does.
    // The numbers of /dev/null (not read from it: it is not this test's).
    const dev_t null_numbers = makedev(1, 3);
    std::filesystem::create_directory(file("dev"));
    const bool have_device = ::mount("vk_record_dev", file("dev").c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0 &&
                             ::mknod(file("dev/null").c_str(), S_IFCHR | 0666, null_numbers) == 0;
    ASSERT_EQ(0, ::mkfifo(file("fifo").c_str(), 0644));
    std::filesystem::create_directory(file("real"));
    std::filesystem::create_symlink(file("real/target.vks"), file("link.vks"));
    std::string from_fifo;
    std::thread reader([&] {
        const int fd = ::open(file("fifo").c_str(), O_RDONLY | O_CLOEXEC);
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
            from_fifo.append(buf, static_cast<std::size_t>(n));
        if (fd >= 0)
            ::close(fd);
    });
    const RunResult f = run_for(recorded_scan(file("fifo"), file("f.png")), kLimitMs);
    if (f.exit_code != 0) {
        // Let the reader go before failing.
        const int fd = ::open(file("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    reader.join();
    EXPECT_EQ(0, f.exit_code) << f.err;
    EXPECT_EQ("vksession 2\n", from_fifo.substr(0, 12));
    EXPECT_EQ("end ", lines_of(from_fifo).lines.back().substr(0, 4));
    EXPECT_TRUE(std::filesystem::is_fifo(file("fifo")));

    const RunResult l = run_for(recorded_scan(file("link.vks"), file("l.png")), kLimitMs);
    EXPECT_EQ(0, l.exit_code) << l.err;
    EXPECT_TRUE(std::filesystem::is_symlink(file("link.vks")));
    EXPECT_EQ("vksession 2\n", read_file(file("real/target.vks")).substr(0, 12));

    if (!have_device) {
        ADD_FAILURE() << "cannot make a character device in " << dir_ << ": " << std::strerror(errno);
        return;
    }
    const RunResult d = run_for(recorded_scan(file("dev/null"), file("d.png")), kLimitMs);
    EXPECT_EQ(0, d.exit_code) << d.err;
    struct stat st {};
    EXPECT_EQ(0, ::stat(file("dev/null").c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
    EXPECT_EQ(null_numbers, st.st_rdev);
    ::umount2(file("dev").c_str(), MNT_DETACH);
}

TEST_F(RecordStream, UnwritableOutputIsRefusedBeforeTheCommandRuns)
{
    std::filesystem::create_directory(file("a-folder"));
    const bool have_block = ::mknod(file("disk").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;
    struct Case {
        std::string out;
        const char *why;
    };
    std::vector<Case> cases = {
        {file("missing/s.vks"), "No such file or directory"},
        {file("a-folder"), "it is a folder"},
    };
    if (have_block)
        cases.push_back({file("disk"), "it is a block device"});
    for (const Case &c : cases) {
        const RunResult r =
            run_for({kVksim, "record", "--out", c.out, "--", "/bin/sh", "-c", "touch " + file("ran")}, kLimitMs);
        EXPECT_EQ(1, r.exit_code) << c.out;
        EXPECT_EQ("vksim record: cannot record into " + c.out + ": " + c.why + "; not running /bin/sh\n", r.err);
        EXPECT_FALSE(std::filesystem::exists(file("ran"))) << c.out << ": COMMAND ran";
    }
    EXPECT_TRUE(have_block) << "cannot make a block device node in " << dir_ << ": " << std::strerror(errno);
}
