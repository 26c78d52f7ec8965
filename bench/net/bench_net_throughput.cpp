// Read against plain receive loops on the same veth link in the same run:
// throughput, and the kernel entries (receive and wait calls of the
// reading thread, see syscall_count.h) per MiB taken in.
//
// Three scanners, one after the other, each with every loop:
//   stream  sends as fast as the link takes it; the host asks 1 MiB a time
//           and does nothing else (throughput against a plain blocking
//           recv loop and a poll-then-recv loop);
//   fast    sends as fast as the link takes it, while the host asks 64 KiB
//           a time and spends 40 us on each (the scanner is ahead: data is
//           queued whenever the host asks);
//   slow    sends 32 KiB every millisecond, the host asks 64 KiB a time
//           (the host is ahead: it waits for every chunk).
// The loops: Read; poll then recv (the wait Read made before every receive
// until now); a plain blocking recv. Prints the medians of the runs and the
// ratios against the loops; it measures, it does not judge.
//
//   bench_net_throughput [--bytes N] [--slow-bytes N] [--runs R] [--only stream|fast|slow]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/velkor_net.h"
#include "sim/net/namespaces.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"
#include "bench/net/syscall_count.h"

using namespace vk::netsim;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::uint16_t kPort = vk::kScannerPort;

enum class Sender { Stream, Fast, Slow };
enum class Loop { Read, PollRecv, BlockingRecv };
constexpr Loop kLoops[] = {Loop::Read, Loop::PollRecv, Loop::BlockingRecv};

const char *name_of(Loop loop)
{
    switch (loop) {
    case Loop::Read:
        return "Read";
    case Loop::PollRecv:
        return "poll+recv";
    case Loop::BlockingRecv:
        return "blocking recv";
    }
    return "?";
}

struct Scenario {
    const char *name;
    Sender sender;
    std::size_t request;    // bytes the host asks for at a time
    int host_work_us;       // what the host spends on each request
    std::uint64_t bytes;    // bytes per run
};

struct Figures {
    double mb_per_s = 0;
    double entries_per_mib = 0;
    std::uint64_t empty_receives = 0; // receives that found nothing
};

// What the simulated scanner sends to the next connection.
std::atomic<int> g_sender{static_cast<int>(Sender::Stream)};
std::atomic<std::uint64_t> g_bytes{0};

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void spend(int us)
{
    if (us <= 0)
        return;
    const double until = now_s() + us * 1e-6;
    while (now_s() < until) {
    }
}

void serve(Connection &c)
{
    const auto sender = static_cast<Sender>(g_sender.load());
    const std::uint64_t total = g_bytes.load();
    const std::size_t block = sender == Sender::Slow ? 32 * 1024 : kMiB;
    const std::string data(block, '\x5a');
    std::uint64_t sent = 0;
    while (sent < total) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, total - sent));
        if (!c.send(data.data(), n))
            return;
        sent += n;
        if (sender == Sender::Slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c.close_write();
    c.idle();
}

int connect_plain(std::uint32_t ip)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = ip;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// As many receives as it takes to fill the request, like Read; with
// poll_first a poll before each. Returns the bytes received.
ssize_t fill(int fd, unsigned char *buf, std::size_t want, bool poll_first)
{
    std::size_t have = 0;
    while (have < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll_first && ::poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t r = ::recv(fd, buf + have, want - have, 0);
        if (r <= 0)
            break;
        have += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(have);
}

// One loop over one connection; zero figures on failure.
Figures run(Loop loop, const Scenario &s, std::uint32_t ip, std::vector<unsigned char> &buf)
{
    g_sender = static_cast<int>(s.sender);
    g_bytes = s.bytes;
    int fd = -1;
    if (loop == Loop::Read) {
        if (Open_device(ip, 0) != OPEN_SUCCESS)
            return {};
    } else if ((fd = connect_plain(ip)) < 0) {
        return {};
    }
    std::uint64_t got = 0;
    std::uint64_t requests = 0;
    const double start = now_s();
    bench::count_entries_start();
    while (got < s.bytes) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s.request, s.bytes - got));
        ssize_t n = -1;
        switch (loop) {
        case Loop::Read:
            n = Read(ip, buf.data(), static_cast<unsigned>(want), false, 5000);
            break;
        case Loop::PollRecv:
        case Loop::BlockingRecv:
            n = fill(fd, buf.data(), want, loop == Loop::PollRecv);
            break;
        }
        if (n <= 0)
            break;
        ++requests;
        got += static_cast<std::uint64_t>(n);
        spend(s.host_work_us);
    }
    const std::uint64_t entries = bench::count_entries_stop();
    const std::uint64_t empty = bench::empty_receives();
    const double took = now_s() - start;
    if (loop == Loop::Read)
        Close_device(ip, 0);
    else
        ::close(fd);
    if (got != s.bytes)
        return {};
    // Every request that gave data took at least one receive: fewer counted
    // means the counting definitions were bypassed (the library bound to the
    // C library's own), and the entries would flatter whichever loop that is.
    if (entries < requests) {
        std::fprintf(stderr, "bench: %s counted %llu kernel entries for %llu requests\n", name_of(loop),
                     static_cast<unsigned long long>(entries), static_cast<unsigned long long>(requests));
        return {};
    }
    const double mib = static_cast<double>(s.bytes) / kMiB;
    return {static_cast<double>(s.bytes) / took / 1e6, static_cast<double>(entries) / mib, empty};
}

} // namespace

int main(int argc, char **argv)
{
    std::uint64_t total = 1ull << 30;
    std::uint64_t slow_total = 8ull << 20;
    int runs = 5;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--bytes") == 0)
            total = std::strtoull(argv[i + 1], nullptr, 0);
        else if (std::strcmp(argv[i], "--slow-bytes") == 0)
            slow_total = std::strtoull(argv[i + 1], nullptr, 0);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
    }
    if (total == 0 || slow_total == 0 || runs < 1) {
        std::fprintf(stderr, "usage: %s [--bytes N] [--slow-bytes N] [--runs R] [--only stream|fast|slow]\n", argv[0]);
        return 2;
    }
    std::string why;
    if (!isolate_process(&why)) {
        std::fprintf(stderr, "bench: no private network namespace: %s\n", why.c_str());
        return 1;
    }
    Topology topo;
    if (!topo.add_default_link()) {
        std::fprintf(stderr, "bench: %s\n", topo.error().c_str());
        return 1;
    }
    const std::uint32_t ip = ipv4(Topology::kScannerAddr);
    ScannerConfig config;
    config.tcp_addresses = {ip};
    config.on_connection = serve;
    SimScanner sim(std::move(config));
    if (!sim.ok()) {
        std::fprintf(stderr, "bench: %s\n", sim.error().c_str());
        return 1;
    }

    const Scenario scenarios[] = {
        {"stream", Sender::Stream, kMiB, 0, total},
        {"fast", Sender::Fast, 64 * 1024, 40, total},
        {"slow", Sender::Slow, 64 * 1024, 0, slow_total},
    };
    std::vector<unsigned char> buf(kMiB);
    std::printf("runs %d; bytes per run: stream and fast %llu, slow %llu\n", runs,
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(slow_total));
    for (const Scenario &s : scenarios) {
        if (!only.empty() && only != s.name)
            continue;
        std::vector<double> rate[3], entries[3];
        std::uint64_t empty[3] = {};
        for (int r = 0; r < runs; ++r) {
            // Rotate the order so that no loop always runs first.
            for (int k = 0; k < 3; ++k) {
                const int l = (k + r) % 3;
                const Figures f = run(kLoops[l], s, ip, buf);
                if (f.mb_per_s <= 0) {
                    std::fprintf(stderr, "bench: %s, run %d: %s failed\n", s.name, r + 1, name_of(kLoops[l]));
                    return 1;
                }
                rate[l].push_back(f.mb_per_s);
                entries[l].push_back(f.entries_per_mib);
                empty[l] += f.empty_receives;
            }
        }
        std::printf("%s sender, %zu KiB requests%s:\n", s.name, s.request / 1024,
                    s.host_work_us > 0 ? ", 40 us host work per request" : "");
        double med_rate[3], med_entries[3];
        for (int l = 0; l < 3; ++l) {
            med_rate[l] = median(rate[l]);
            med_entries[l] = median(entries[l]);
            std::printf("  %-14s %8.0f MB/s  %8.1f kernel entries/MiB  (%llu receives found nothing)\n",
                        name_of(kLoops[l]), med_rate[l], med_entries[l], static_cast<unsigned long long>(empty[l]));
        }
        std::printf("  Read/poll+recv: entries %.3f, throughput %.3f; Read/blocking recv: entries %.3f, "
                    "throughput %.3f\n",
                    med_entries[0] / med_entries[1], med_rate[0] / med_rate[1], med_entries[0] / med_entries[2],
                    med_rate[0] / med_rate[2]);
    }
    return 0;
}
