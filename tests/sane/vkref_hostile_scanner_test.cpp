// The back-end's entry points called directly, as a front-end calls them,
// against a simulated network scanner in this process's private network
// namespaces: the I/O mode and select descriptor inside and outside a job,
// and scanners that keep sending after the image and ignore STOP (the end
// of file and sane_close still return within the libraries' drain limit,
// and a cancel during that drain ends it).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sane/sane.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Common/internal/clock.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"
#include "sim/scan/scan_session.h"

namespace {

using namespace vk::netsim;
using Clock = std::chrono::steady_clock;

// The back-end's entry points, from the built libsane-vkref.so.1.
struct Backend {
    void *lib = nullptr;
    decltype(&sane_init) init = nullptr;
    decltype(&sane_exit) exit = nullptr;
    decltype(&sane_open) open = nullptr;
    decltype(&sane_close) close = nullptr;
    decltype(&sane_start) start = nullptr;
    decltype(&sane_read) read = nullptr;
    decltype(&sane_cancel) cancel = nullptr;
    decltype(&sane_get_parameters) get_parameters = nullptr;
    decltype(&sane_set_io_mode) set_io_mode = nullptr;
    decltype(&sane_get_select_fd) get_select_fd = nullptr;

    bool load(std::string *why)
    {
        lib = dlopen(VKREF_BACKEND_FILE, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            *why = dlerror();
            return false;
        }
        return bind(&init, "init", why) && bind(&exit, "exit", why) && bind(&open, "open", why) &&
               bind(&close, "close", why) && bind(&start, "start", why) && bind(&read, "read", why) &&
               bind(&cancel, "cancel", why) && bind(&get_parameters, "get_parameters", why) &&
               bind(&set_io_mode, "set_io_mode", why) && bind(&get_select_fd, "get_select_fd", why);
    }
    template <typename F> bool bind(F *fn, const char *name, std::string *why)
    {
        const std::string full = std::string("sane_vkref_") + name;
        void *sym = dlsym(lib, full.c_str());
        if (sym == nullptr) {
            *why = "no " + full;
            return false;
        }
        std::memcpy(fn, &sym, sizeof sym);
        return true;
    }
    ~Backend()
    {
        if (lib != nullptr)
            dlclose(lib);
    }
};

// The simulator's command set on each connection; after a scan job's image
// the scanner goes on sending for flood_ms (-1: until the host closes, 0:
// not at all) whatever the host sends, STOP included, then ends its side.
// After an INFO exchange it ends its side at once, as the chart scanner does.
TcpHandler scanner_that_floods(int flood_ms)
{
    return [flood_ms](Connection &c) {
        vk::simscan::ScanSession session(0);
        std::size_t consumed = 0;
        std::vector<std::uint8_t> out(64 * 1024);
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (!c.stopping() && !session.finished() && Clock::now() < give_up) {
            const std::vector<std::uint8_t> in = c.received();
            if (in.size() > consumed) {
                session.receive(in.data() + consumed, in.size() - consumed, vk::now_ms());
                consumed = in.size();
            }
            if (session.streaming()) {
                const std::size_t n = session.produce(out.data(), out.size(), vk::now_ms());
                if (n > 0 && !c.send(out.data(), n))
                    return;
                continue;
            }
            if (c.peer_closed())
                return;
            c.wait_received(consumed + 1, 100);
        }
        const std::vector<std::uint8_t> in = c.received();
        const bool scanned = in.size() >= 4 && std::memcmp(in.data(), "SCNX", 4) == 0;
        if (scanned && flood_ms != 0) {
            const std::vector<std::uint8_t> junk(4096, 0x5a);
            const auto until = flood_ms < 0 ? give_up : Clock::now() + std::chrono::milliseconds(flood_ms);
            while (Clock::now() < until && c.send(junk.data(), junk.size())) {
            }
        }
        c.close_write();
        c.idle(10000);
    };
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// For a cancel from a signal handler, as scanimage's Ctrl-C does it.
Backend *g_signalled_backend = nullptr;
SANE_Handle g_signalled_handle = nullptr;

void cancel_from_signal(int)
{
    g_signalled_backend->cancel(g_signalled_handle);
}

class HostileScanner : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(topo.add_default_link()) << topo.error();
        char dir_template[] = "/tmp/vkref_hostile.XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        std::ofstream(dir + "/vkref.conf") << "transports net\n";
        setenv("SANE_CONFIG_DIR", dir.c_str(), 1);
        std::string why;
        ASSERT_TRUE(backend.load(&why)) << why;
        ASSERT_EQ(backend.init(nullptr, nullptr), SANE_STATUS_GOOD);
        initialized = true;
    }
    void TearDown() override
    {
        if (initialized)
            backend.exit();
        sim.reset();
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    void start_scanner(int flood_ms)
    {
        ScannerConfig config;
        config.tcp_addresses = {ipv4(Topology::kScannerAddr)};
        config.on_connection = scanner_that_floods(flood_ms);
        sim = std::make_unique<SimScanner>(std::move(config));
        ASSERT_TRUE(sim->ok()) << sim->error();
    }
    // Reads the whole image; the status of the read that ends it.
    SANE_Status read_image(SANE_Handle h, std::uint64_t *bytes)
    {
        std::vector<SANE_Byte> buf(32768);
        *bytes = 0;
        for (int i = 0; i < 100000; ++i) {
            SANE_Int got = 0;
            const SANE_Status status = backend.read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &got);
            if (status != SANE_STATUS_GOOD)
                return status;
            *bytes += static_cast<std::uint64_t>(got);
        }
        return SANE_STATUS_GOOD;
    }
    std::uint64_t image_size(SANE_Handle h)
    {
        SANE_Parameters p{};
        EXPECT_EQ(backend.get_parameters(h, &p), SANE_STATUS_GOOD);
        return static_cast<std::uint64_t>(p.bytes_per_line) * static_cast<std::uint64_t>(p.lines);
    }
    // Reads the whole image of the job, in reads of the buffer's size, and
    // not the end of file after it.
    void read_the_image(SANE_Handle h, std::vector<SANE_Byte> *buf)
    {
        const std::uint64_t want = image_size(h);
        std::uint64_t bytes = 0;
        SANE_Status status = SANE_STATUS_GOOD;
        while (status == SANE_STATUS_GOOD && bytes < want) {
            SANE_Int got = 0;
            status = backend.read(h, buf->data(), static_cast<SANE_Int>(buf->size()), &got);
            bytes += static_cast<std::uint64_t>(got);
        }
        ASSERT_EQ(status, SANE_STATUS_GOOD);
        ASSERT_EQ(bytes, want);
    }

    Topology topo;
    std::unique_ptr<SimScanner> sim;
    std::string dir;
    Backend backend;
    bool initialized = false;
    const std::string device = std::string("net:") + Topology::kScannerAddr;
};

TEST_F(HostileScanner, IoModeAndSelectDescriptorOnlyWhileAnImageIsPending)
{
    start_scanner(0);
    SANE_Handle h = nullptr;
    ASSERT_EQ(backend.open(device.c_str(), &h), SANE_STATUS_GOOD);
    SANE_Int fd = -1;
    struct Step {
        const char *when;
        SANE_Status blocking, non_blocking, select_fd;
    };
    const Step outside{"before sane_start", SANE_STATUS_INVAL, SANE_STATUS_INVAL, SANE_STATUS_INVAL};
    const Step inside{"after sane_start", SANE_STATUS_GOOD, SANE_STATUS_UNSUPPORTED, SANE_STATUS_UNSUPPORTED};
    auto check = [&](const Step &s, const char *when) {
        EXPECT_EQ(backend.set_io_mode(h, SANE_FALSE), s.blocking) << when;
        EXPECT_EQ(backend.set_io_mode(h, SANE_TRUE), s.non_blocking) << when;
        EXPECT_EQ(backend.get_select_fd(h, &fd), s.select_fd) << when;
    };
    check(outside, outside.when);
    ASSERT_EQ(backend.start(h), SANE_STATUS_GOOD);
    check(inside, inside.when);
    EXPECT_EQ(backend.get_select_fd(h, nullptr), SANE_STATUS_INVAL);
    std::uint64_t bytes = 0;
    EXPECT_EQ(read_image(h, &bytes), SANE_STATUS_EOF);
    EXPECT_EQ(bytes, image_size(h));
    check(outside, "after the end of file");
    ASSERT_EQ(backend.start(h), SANE_STATUS_GOOD);
    backend.cancel(h);
    SANE_Int got = 0;
    SANE_Byte b[16];
    EXPECT_EQ(backend.read(h, b, sizeof b, &got), SANE_STATUS_CANCELLED);
    check(outside, "after a cancel");
    backend.close(h);
}

struct FloodCase {
    const char *name;
    int flood_ms;         // how long the scanner sends after the image (-1: for ever)
    double min_s, max_s;  // how long the read that gives the end of file takes
    friend std::ostream &operator<<(std::ostream &os, const FloodCase &c) { return os << c.name; }
};

class FloodAfterImage : public HostileScanner, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodAfterImage, EndOfFileComesWithinTheDrainLimit)
{
    const FloodCase &c = GetParam();
    start_scanner(c.flood_ms);
    SANE_Handle h = nullptr;
    ASSERT_EQ(backend.open(device.c_str(), &h), SANE_STATUS_GOOD);
    ASSERT_EQ(backend.start(h), SANE_STATUS_GOOD);
    std::vector<SANE_Byte> buf(32768);
    ASSERT_NO_FATAL_FAILURE(read_the_image(h, &buf));
    const auto start = Clock::now();
    SANE_Int got = 0;
    EXPECT_EQ(backend.read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &got), SANE_STATUS_EOF);
    const double took = seconds_since(start);
    EXPECT_GE(took, c.min_s);
    EXPECT_LE(took, c.max_s);
    backend.cancel(h); // as scanimage does after the end of file
    const auto closing = Clock::now();
    backend.close(h);
    EXPECT_LE(seconds_since(closing), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Scanner, FloodAfterImage,
                         ::testing::Values(FloodCase{"StopsAtStop", 0, 0.0, 1.5},
                                           FloodCase{"FloodsAWhile", 1500, 1.3, 4.5},
                                           FloodCase{"FloodsForEver", -1, 9.5, 14.0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HostileScanner, CloseDuringTheImageOfAScannerThatFloodsForEver)
{
    start_scanner(-1);
    SANE_Handle h = nullptr;
    ASSERT_EQ(backend.open(device.c_str(), &h), SANE_STATUS_GOOD);
    ASSERT_EQ(backend.start(h), SANE_STATUS_GOOD);
    SANE_Byte buf[1024];
    SANE_Int got = 0;
    ASSERT_EQ(backend.read(h, buf, sizeof buf, &got), SANE_STATUS_GOOD);
    const auto start = Clock::now();
    backend.close(h); // the job still runs: STOP, then the close's drain
    const double took = seconds_since(start);
    EXPECT_GE(took, 9.5);
    EXPECT_LE(took, 14.0);
}

TEST_F(HostileScanner, CancelFromASignalEndsTheDrainAtTheEndOfFile)
{
    start_scanner(-1);
    SANE_Handle h = nullptr;
    ASSERT_EQ(backend.open(device.c_str(), &h), SANE_STATUS_GOOD);
    ASSERT_EQ(backend.start(h), SANE_STATUS_GOOD);
    std::vector<SANE_Byte> buf(32768);
    ASSERT_NO_FATAL_FAILURE(read_the_image(h, &buf));
    // SIGALRM in 1 s calls sane_cancel on this thread while the read drains,
    // as scanimage's handler of SIGINT does (with SA_RESTART too).
    g_signalled_backend = &backend;
    g_signalled_handle = h;
    struct sigaction sa{};
    sa.sa_handler = cancel_from_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    struct sigaction old{};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval timer{};
    timer.it_value.tv_sec = 1;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    const auto start = Clock::now();
    SANE_Int got = 0;
    const SANE_Status status = backend.read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &got);
    const double took = seconds_since(start);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(status, SANE_STATUS_EOF); // the image was whole
    EXPECT_GE(took, 0.9);
    EXPECT_LE(took, 4.0);
    backend.close(h);
}

} // namespace
