// Throughput of Read against a plain poll-then-recv loop on the same veth
// link in the same run: the simulated scanner streams the same number of
// bytes for each; both receive into 1 MiB. Prints the medians and their
// ratio (Read / plain).
//
//   bench_net_throughput [--bytes N] [--runs R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/velkor_net.h"
#include "netsim/namespaces.h"
#include "netsim/sim_scanner.h"
#include "netsim/topology.h"

using namespace vk::netsim;

namespace {

constexpr std::size_t kChunk = 1 << 20;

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

// MB/s of Read in 1 MiB requests; 0 on failure.
double run_read(std::uint32_t ip, std::uint64_t total, std::vector<unsigned char> &buf)
{
    if (Open_device(ip, 0) != OPEN_SUCCESS)
        return 0;
    std::uint64_t got = 0;
    const double start = now_s();
    while (got < total) {
        const unsigned want = static_cast<unsigned>(std::min<std::uint64_t>(kChunk, total - got));
        const int n = Read(ip, buf.data(), want, false, 5000);
        if (n <= 0)
            break;
        got += static_cast<std::uint64_t>(n);
    }
    const double took = now_s() - start;
    Close_device(ip, 0);
    return got == total ? static_cast<double>(total) / took / 1e6 : 0;
}

// MB/s of a plain poll-then-recv loop into a 1 MiB buffer; 0 on failure.
double run_plain(std::uint32_t ip, std::uint64_t total, std::vector<unsigned char> &buf)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kScannerPort);
    sa.sin_addr.s_addr = ip;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    std::uint64_t got = 0;
    const double start = now_s();
    while (got < total) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - got));
        const ssize_t n = ::recv(fd, buf.data(), want, 0);
        if (n <= 0)
            break;
        got += static_cast<std::uint64_t>(n);
    }
    const double took = now_s() - start;
    ::close(fd);
    return got == total ? static_cast<double>(total) / took / 1e6 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::uint64_t total = 1ull << 30;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--bytes") == 0)
            total = std::strtoull(argv[i + 1], nullptr, 0);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
    }
    if (total == 0 || runs < 1) {
        std::fprintf(stderr, "usage: %s [--bytes N] [--runs R]\n", argv[0]);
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
    config.on_connection = [total](Connection &c) {
        const std::string block(kChunk, '\x5a');
        std::uint64_t sent = 0;
        while (sent < total) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - sent));
            if (!c.send(block.data(), n))
                return;
            sent += n;
        }
        c.close_write();
        c.idle();
    };
    SimScanner sim(std::move(config));
    if (!sim.ok()) {
        std::fprintf(stderr, "bench: %s\n", sim.error().c_str());
        return 1;
    }

    std::vector<unsigned char> buf(kChunk);
    std::vector<double> read_rates, plain_rates;
    for (int r = 0; r < runs; ++r) {
        // Alternate the order so that neither side always runs first.
        const bool read_first = r % 2 == 0;
        const double a = read_first ? run_read(ip, total, buf) : run_plain(ip, total, buf);
        const double b = read_first ? run_plain(ip, total, buf) : run_read(ip, total, buf);
        const double rd = read_first ? a : b, pl = read_first ? b : a;
        if (rd <= 0 || pl <= 0) {
            std::fprintf(stderr, "bench: run %d failed (Read %.1f, plain %.1f MB/s)\n", r + 1, rd, pl);
            return 1;
        }
        read_rates.push_back(rd);
        plain_rates.push_back(pl);
        std::printf("run %d: Read %.0f MB/s, plain poll+recv %.0f MB/s\n", r + 1, rd, pl);
    }
    const double rd = median(read_rates), pl = median(plain_rates);
    std::printf("bytes per run %llu, runs %d\n", static_cast<unsigned long long>(total), runs);
    std::printf("median Read (1 MiB requests): %.0f MB/s\n", rd);
    std::printf("median plain poll+recv (1 MiB buffer): %.0f MB/s\n", pl);
    std::printf("ratio Read/plain: %.3f\n", rd / pl);
    return 0;
}
