// vksim import against tcpdump reading the same capture in the same run:
// a capture of one scan is made with tcpdump inside vksim net's namespaces
// (vkscan scanning the simulated scanner), then read R times by
// `tcpdump -r CAPTURE -w /dev/null` and by `vksim import CAPTURE`, one
// after the other. Prints the median wall times, their ratio and the peak
// resident size of each (from wait4); it measures, it does not judge.
//
//   bench_capture_import [--size WxH] [--runs R]
#include <sys/resource.h>
#include <sys/stat.h>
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

namespace {

struct Run {
    int status = -1;
    double seconds = 0;
    long max_rss_kb = 0;
};

Run run(const std::vector<std::string> &argv, bool quiet)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
        }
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
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    std::string size = "2480x3508";
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0)
            size = argv[i + 1];
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::string tcpdump = "/usr/bin/tcpdump";
    char tmpl[] = "/tmp/vk_bench_capture.XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string cap = dir + "/scan.pcap", err = dir + "/tcpdump.err";
    // tcpdump runs only inside the namespace vksim net makes (link vk0).
    const std::string script = tcpdump + " -i vk0 -B 32768 -Z root --immediate-mode -U -s 0 -w " + cap +
                               " tcp port 53550 or udp port 53550 2>" + err +
                               " & t=$!; for i in $(seq 100); do grep -q listening " + err +
                               " && break; sleep 0.05; done; " + VKSCAN_PATH " scan net:10.77.0.2 --size " + size +
                               " -o " + dir + "/scan.png; rc=$?; sleep 0.5; kill -INT $t; wait $t; exit $rc";
    const Run made = run({VKSIM_PATH, "net", "--quiet", "--", "/bin/sh", "-c", script}, true);
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(cap, ec);
    if (made.status != 0 || ec) {
        std::fprintf(stderr, "bench_capture_import: the capture of a %s scan failed (status %d)\n", size.c_str(),
                     made.status);
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::vector<double> base, ours;
    long base_rss = 0, our_rss = 0;
    for (int r = 0; r < runs; ++r) {
        // The session of the run before goes first, outside the timing.
        std::filesystem::remove(dir + "/scan.vks", ec);
        // -Z root: tcpdump running as root would otherwise hand its output file
        // (here the machine's /dev/null) to its own unprivileged user.
        const Run t = run({tcpdump, "-Z", "root", "-r", cap, "-w", "/dev/null"}, true);
        const Run i = run({VKSIM_PATH, "import", cap, "-o", dir + "/scan.vks"}, true);
        if (t.status != 0 || i.status != 0) {
            std::fprintf(stderr, "bench_capture_import: tcpdump %d, vksim import %d\n", t.status, i.status);
            std::filesystem::remove_all(dir);
            return 1;
        }
        base.push_back(t.seconds);
        ours.push_back(i.seconds);
        base_rss = std::max(base_rss, t.max_rss_kb);
        our_rss = std::max(our_rss, i.max_rss_kb);
    }
    const auto session = std::filesystem::file_size(dir + "/scan.vks", ec);
    std::printf("capture of a %s colour scan: %.1f MB; session written %.1f MB; %d runs\n", size.c_str(),
                static_cast<double>(bytes) / 1e6, static_cast<double>(session) / 1e6, runs);
    std::printf("tcpdump -r CAPTURE -w /dev/null  median %.3f s  peak RSS %.1f MB\n", median(base),
                static_cast<double>(base_rss) / 1024);
    std::printf("vksim import CAPTURE             median %.3f s  peak RSS %.1f MB\n", median(ours),
                static_cast<double>(our_rss) / 1024);
    std::printf("import / tcpdump time: %.2f\n", median(ours) / median(base));
    std::filesystem::remove_all(dir);
    return 0;
}
