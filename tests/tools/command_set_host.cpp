#include "tests/tools/command_set_host.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Common/internal/clock.h"
#include "Common/macro.h"
#include "sim/scan/scan_command.h"
#include "sim/scan/scan_reply.h"
#include "sim/scan/scan_window.h"
#include "sim/scan/scanner_caps.h"

namespace cmdhost {
namespace {

constexpr unsigned long kTimeoutMs = 5000;
// Small requests: a failed Read hands over nothing, so the count read
// before a vanishing scanner is exact to 100 bytes.
constexpr std::size_t kRequest = 100;

std::vector<std::string> fields(const std::string &step)
{
    std::vector<std::string> out;
    std::stringstream in(step);
    for (std::string f; std::getline(in, f, ':');)
        out.push_back(f);
    return out;
}

bool read_all(const Transport &t, std::uint8_t *out, std::size_t len, std::size_t *got)
{
    *got = 0;
    while (*got < len) {
        const auto ask = static_cast<unsigned int>(std::min<std::size_t>(len - *got, kRequest));
        const int n = t.read(t.id, out + *got, ask, false, kTimeoutMs);
        if (n <= 0)
            return false;
        *got += static_cast<std::size_t>(n);
    }
    return true;
}

void info(const Transport &t)
{
    std::uint8_t block[vk::simscan::kCommandSize];
    vk::simscan::encode_info_command(block);
    std::uint8_t reply[vk::simscan::kCapsSize];
    std::size_t got = 0;
    vk::simscan::ScannerCaps caps;
    if (t.write(t.id, block, sizeof block) != static_cast<int>(sizeof block) ||
        !read_all(t, reply, sizeof reply, &got) || !vk::simscan::decode_caps(reply, got, &caps)) {
        std::printf("caps none\n");
        return;
    }
    std::printf("caps flags=%u pages=%u\n", caps.flags, caps.pages_left);
}

// f: the scan's fields from W on; cut: image bytes to read before a STOP
// (none: the whole image).
void scan(const Transport &t, const char *name, const std::vector<std::string> &f, std::size_t cut)
{
    vk::simscan::ExtendedScan cmd;
    auto num = [&](std::size_t i) { return static_cast<std::uint32_t>(std::strtoul(f[i].c_str(), nullptr, 0)); };
    cmd.window = {num(0), num(1), num(2), num(3), num(4), static_cast<vk::simscan::ScanMode>(num(5))};
    cmd.source = static_cast<vk::simscan::ScanSource>(num(6));
    std::uint8_t block[vk::simscan::kExtendedCommandSize];
    vk::simscan::encode_extended_scan(cmd, block);
    std::uint8_t head[vk::simscan::kReplySize];
    std::size_t got = 0;
    vk::simscan::ScanReply reply;
    if (t.write(t.id, block, sizeof block) != static_cast<int>(sizeof block) ||
        !read_all(t, head, sizeof head, &got) || !vk::simscan::decode_reply(head, got, &reply)) {
        std::printf("%s none\n", name);
        return;
    }
    std::vector<std::uint8_t> image;
    if (reply.status == vk::simscan::kReplyOk) {
        image.resize(std::min<std::size_t>(cut, static_cast<std::size_t>(vk::simscan::window_bytes(cmd.window))));
        read_all(t, image.data(), image.size(), &got);
        image.resize(got);
    } else {
        got = 0;
    }
    if (cut != static_cast<std::size_t>(-1)) {
        std::uint8_t block[vk::simscan::kCommandSize];
        vk::simscan::encode_stop_command(block);
        t.write(t.id, block, sizeof block);
    }
    std::printf("%s status=%u read=%zu\n", name, reply.status, got);
    if (f.size() > 7) {
        if (FILE *out = std::fopen(f[7].c_str(), "wb")) {
            std::fwrite(image.data(), 1, image.size(), out);
            std::fclose(out);
        }
    }
}

// Closes the device; false when the close took 2 s or more.
bool timed_close(const Transport &t)
{
    const std::uint64_t start = vk::now_ms();
    t.close(t.id, t.port);
    const std::uint64_t took = vk::now_ms() - start;
    std::fprintf(stderr, "close took %llu ms\n", static_cast<unsigned long long>(took));
    return took < 2000;
}

} // namespace

int run_steps(const Transport &t, const std::vector<std::string> &steps)
{
    bool quick = true;
    bool reopen = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::vector<std::string> f = fields(steps[i]);
        if (f.empty())
            continue;
        if (reopen || (i > 0 && t.connection_per_step)) {
            quick = timed_close(t) && quick;
            if (t.open(t.id, t.port) != OPEN_SUCCESS) {
                std::printf("open failed\n");
                return 1;
            }
        }
        reopen = false;
        if (f[0] == "info") {
            info(t);
        } else if (f[0] == "scan" && f.size() >= 8) {
            scan(t, "scan", {f.begin() + 1, f.end()}, static_cast<std::size_t>(-1));
        } else if (f[0] == "cut" && f.size() >= 9) {
            scan(t, "cut", {f.begin() + 2, f.end()}, std::strtoul(f[1].c_str(), nullptr, 0));
            reopen = true;
        } else {
            std::fprintf(stderr, "unknown step %s\n", steps[i].c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    quick = timed_close(t) && quick;
    std::printf("closed\n");
    return quick ? 0 : 3;
}

} // namespace cmdhost
