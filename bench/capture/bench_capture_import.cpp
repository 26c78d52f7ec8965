// vksim import against tcpdump reading the same capture in the same run:
// a capture of one scan is made with tcpdump inside vksim net's namespaces
// (vkscan scanning the simulated scanner), then read R times by
// `tcpdump -r CAPTURE -w COPY` and by `vksim import CAPTURE -o SESSION`.
// Like is compared with like: the capture, both outputs and the programs'
// messages all live in one scratch folder on the bench's private tmpfs
// (its own mount namespace, /tmp a fresh tmpfs), so both write through the
// same file system and neither to a device. The runs go in ABBA order
// (tcpdump, import, import, tcpdump, ...) so that a drift of the machine
// weighs on both alike. Prints the medians and ranges of the wall times,
// the ratio of the medians and the peak resident size of each (from
// wait4); it measures, it does not judge.
//
//   bench_capture_import [--size WxH] [--runs R] [--vksim PATH]
//   (R ABBA pairs, R >= 1; PATH: another vksim to time, this build's by default)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/internal/scanner_wire.h"
#include "sim/private_tmp/private_tmp.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;

struct Run {
    int status = -1;
    double seconds = 0;
    long max_rss_kb = 0;
};

// argv run to its end; its standard output and error go to log.
Run run(const std::vector<std::string> &argv, const std::string &log)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    Run r;
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.max_rss_kb = usage.ru_maxrss;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Timings {
    std::vector<double> seconds;
    long max_rss_kb = 0;
    void add(const Run &r)
    {
        seconds.push_back(r.seconds);
        max_rss_kb = std::max(max_rss_kb, r.max_rss_kb);
    }
    void print(const char *what) const
    {
        const auto [lo, hi] = std::minmax_element(seconds.begin(), seconds.end());
        std::printf("%-36s median %.4f s  range %.4f-%.4f s  peak RSS %.1f MB\n", what, median(seconds), *lo, *hi,
                    static_cast<double>(max_rss_kb) / 1024);
    }
};

// The first 4 KiB of a program's messages.
std::string read_text(const std::string &path)
{
    std::string text;
    if (std::FILE *f = std::fopen(path.c_str(), "re")) {
        char line[512];
        while (text.size() < 4096 && std::fgets(line, sizeof line, f))
            text += line;
        std::fclose(f);
    }
    return text;
}

int fail(const std::string &dir, const std::string &message)
{
    std::fprintf(stderr, "bench_capture_import: %s\n", message.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string size = "2480x3508";
    int runs = 5;
    std::string vksim = VKSIM_PATH;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0)
            size = argv[i + 1];
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--vksim") == 0)
            vksim = argv[i + 1];
    }
    const std::string why = vk::testing::make_private_tmp(vk::testing::build_trees());
    if (!why.empty())
        return fail("", "cannot set up the private tmpfs the outputs go to: " + why);
    const std::string tcpdump = "/usr/bin/tcpdump";
    char tmpl[] = "/tmp/vk_bench_capture.XXXXXX";
    if (!mkdtemp(tmpl))
        return fail("", std::string("mkdtemp: ") + std::strerror(errno));
    const std::string dir = tmpl;
    struct statfs fs{};
    if (statfs(dir.c_str(), &fs) != 0 || fs.f_type != kTmpfsMagic)
        return fail(dir, dir + " is not on a tmpfs");
    const std::string cap = dir + "/scan.pcap", err = dir + "/tcpdump.err", log = dir + "/log";
    // tcpdump runs only inside the namespace vksim net makes (link vk0).
    const std::string port = std::to_string(vk::kScannerPort);
    const std::string script = tcpdump + " -i vk0 -B 32768 -Z root --immediate-mode -U -s 0 -w " + cap +
                               " tcp port " + port + " or udp port " + port + " 2>" + err +
                               " & t=$!; for i in $(seq 100); do grep -q listening " + err +
                               " && break; sleep 0.05; done; " + VKSCAN_PATH " scan net:10.77.0.2 --size " + size +
                               " -o " + dir + "/scan.png; rc=$?; sleep 0.5; kill -INT $t; wait $t; exit $rc";
    // On a loaded machine the kernel may drop packets before tcpdump reads
    // them; import then rightly refuses the capture's gap. Such a capture
    // is made again (three tries at most).
    std::error_code ec;
    for (int tries = 1;; ++tries) {
        const Run made = run({VKSIM_PATH, "net", "--quiet", "--", "/bin/sh", "-c", script}, log);
        if (made.status != 0 || !std::filesystem::exists(cap, ec))
            return fail(dir, "the capture of a " + size + " scan failed (status " + std::to_string(made.status) + ")");
        const std::string said = read_text(err);
        if (said.find("\n0 packets dropped by kernel") != std::string::npos)
            break;
        if (tries == 3)
            return fail(dir, "three captures in a row lost packets: " + said);
        std::fprintf(stderr, "bench_capture_import: the capture lost packets; making it again\n");
    }
    const auto bytes = std::filesystem::file_size(cap, ec);
    const std::string copy = dir + "/copy.pcap", session = dir + "/scan.vks";
    Timings base, ours;
    auto once = [&](bool import) {
        // The output of the run before goes first, outside the timing.
        const std::string &out = import ? session : copy;
        std::filesystem::remove(out, ec);
        // -Z root: tcpdump running as root would otherwise hand its output
        // file to its own unprivileged user.
        const Run r = import ? run({vksim, "import", cap, "-o", out}, log)
                             : run({tcpdump, "-Z", "root", "-r", cap, "-w", out}, log);
        if (r.status != 0) {
            std::fprintf(stderr, "bench_capture_import: %s exited %d:\n%s", import ? "vksim import" : "tcpdump",
                         r.status, read_text(log).c_str());
            return false;
        }
        (import ? ours : base).add(r);
        return true;
    };
    for (int r = 0; r < runs; ++r)
        if (!once(false) || !once(true) || !once(true) || !once(false))
            return fail(dir, "a run failed");
    const auto written = std::filesystem::file_size(session, ec);
    const auto copied = std::filesystem::file_size(copy, ec);
    std::printf("capture of a %s colour scan: %.1f MB; session written %.1f MB, copy %.1f MB; %d ABBA pairs;"
                " outputs on tmpfs\n",
                size.c_str(), static_cast<double>(bytes) / 1e6, static_cast<double>(written) / 1e6,
                static_cast<double>(copied) / 1e6, runs);
    base.print("tcpdump -r CAPTURE -w COPY");
    ours.print("vksim import CAPTURE -o SESSION");
    std::printf("import / tcpdump time (medians): %.2f\n", median(ours.seconds) / median(base.seconds));
    std::filesystem::remove_all(dir, ec);
    return 0;
}
