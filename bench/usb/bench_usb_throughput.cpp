// Throughput of Read through the staging buffer against a plain loop of
// libusb bulk reads of the same packet size, on the same simulated scanner,
// in one run. Also: bulk transfers per MiB and the allocations made per
// steady-state Read (counted by an interposed malloc on this thread).
//
// Usage: bench_usb_throughput [--mib N] [--packet BYTES]   (default 64, 512)
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "usb/tevi_usb.h"
#include "sim/usb/usbsim.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BENCH_COUNTS_ALLOCATIONS 0
#else
#define BENCH_COUNTS_ALLOCATIONS 1
#endif

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

struct Counting {
    long start;
    Counting() : start(g_allocations.load()) { t_counting = true; }
    ~Counting() { t_counting = false; }
    long made() const { return g_allocations.load() - start; }
};

} // namespace

#if BENCH_COUNTS_ALLOCATIONS
extern "C" void *__libc_malloc(std::size_t);
extern "C" void *__libc_calloc(std::size_t, std::size_t);
extern "C" void *__libc_realloc(void *, std::size_t);
extern "C" void *malloc(std::size_t n)
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(std::size_t n, std::size_t m)
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, std::size_t n)
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

vk::usbsim::Bytes stream_of(std::size_t n)
{
    vk::usbsim::Bytes out(n);
    std::uint32_t x = 12345;
    for (auto &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    vk::usbsim::prepare_process(argc, argv);
    std::size_t mib = 64;
    int packet = 512;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--packet") == 0)
            packet = std::atoi(argv[i + 1]);
    }
    if (mib == 0 || packet <= 0 || packet > 2047) {
        std::fprintf(stderr, "usage: %s [--mib N] [--packet 1..2047]\n", argv[0]);
        return 2;
    }
    const std::size_t total = mib << 20;
    const std::size_t request = 1u << 20;

    vk::usbsim::UnitConfig config;
    config.packet_size = static_cast<std::uint16_t>(packet);
    auto &scanner = vk::usbsim::Simulator::get().add(config);
    set_endpoint(IN, config.in_endpoint);
    set_endpoint(OUT, config.out_endpoint);
    Devices list{};
    if (Find_available_devices(&list) != 1 || Open_device(config.address, 0) != OPEN_SUCCESS) {
        std::fprintf(stderr, "no simulated scanner\n");
        return 1;
    }
    const vk::usbsim::Bytes data = stream_of(total);

    // Read through the staging buffer, 1 MiB per request.
    std::vector<unsigned char> buf(request);
    scanner.queue_in(data);
    const std::size_t transfers_before = scanner.bulk_in_submitted();
    [[maybe_unused]] long steady_allocations = 0;
    [[maybe_unused]] long steady_reads = 0;
    bool exact = true;
    const auto r0 = Clock::now();
    for (std::size_t done = 0; done < total; done += request) {
        Counting count;
        const int got = Read(config.address, buf.data(), static_cast<unsigned>(request), false, 10000);
        if (done > 0) { // the first Read allocates the staging buffer
            steady_allocations += count.made();
            ++steady_reads;
        }
        if (got != static_cast<int>(request) || std::memcmp(buf.data(), data.data() + done, request) != 0) {
            exact = false;
            break;
        }
    }
    const auto r1 = Clock::now();
    const std::size_t read_transfers = scanner.bulk_in_submitted() - transfers_before;

    // Plain libusb bulk reads of the same packet size on the same device.
    scanner.queue_in(data);
    std::size_t received = 0;
    [[maybe_unused]] long plain_allocations = 0;
    const std::size_t plain_before = scanner.bulk_in_submitted();
    const auto p0 = Clock::now();
    {
        Counting count;
        while (received < total) {
            int n = 0;
            const int r = libusb_bulk_transfer(dev_handle, config.in_endpoint, buf.data() + (received % request),
                                               packet, &n, 2000);
            if (r != 0 || n <= 0)
                break;
            received += static_cast<std::size_t>(n);
        }
        plain_allocations = count.made();
    }
    const auto p1 = Clock::now();
    const std::size_t plain_transfers = scanner.bulk_in_submitted() - plain_before;

    const double mb = static_cast<double>(total) / 1e6;
    const double read_rate = mb / seconds(r0, r1);
    const double plain_rate = static_cast<double>(received) / 1e6 / seconds(p0, p1);
    std::printf("stream: %zu MiB in %d-byte packets, Read requests of 1 MiB\n", mib, packet);
    std::printf("Read through staging buffer: %.3f MB/s (%s)\n", read_rate, exact ? "byte-exact" : "DATA MISMATCH");
    std::printf("plain libusb bulk loop:      %.3f MB/s\n", plain_rate);
    std::printf("ratio Read/plain:            %.3f (goal >= 0.9)\n", read_rate / plain_rate);
    std::printf("bulk transfers per MiB:      Read %.1f, plain %.1f\n", static_cast<double>(read_transfers) / mib,
                static_cast<double>(plain_transfers) / mib);
#if BENCH_COUNTS_ALLOCATIONS
    const double per_transfer = plain_transfers > 0 ? static_cast<double>(plain_allocations) / plain_transfers : 0;
    const double per_read = steady_reads > 0 ? static_cast<double>(steady_allocations) / steady_reads : 0;
    const double transfers_per_read = static_cast<double>(read_transfers) / static_cast<double>(mib);
    std::printf("allocations per steady-state Read: %.1f on this thread, of which libusb's own per bulk "
                "transfer (%.2f, as in the plain loop) account for %.1f; the library's own: %.1f (goal 0)\n",
                per_read, per_transfer, per_transfer * transfers_per_read, per_read - per_transfer * transfers_per_read);
#else
    std::printf("allocations per steady-state Read: not counted under a sanitizer\n");
#endif
    Close_device(config.address, 0);
    return exact && received == total ? 0 : 1;
}
