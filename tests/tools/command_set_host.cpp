#include "command_set_host.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Common/clock.h"
#include "scan_command.h"
#include "scan_reply.h"
#include "scan_window.h"
#include "scanner_caps.h"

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
    std::uint8_t block[simscan::kCommandSize];
    simscan::encode_info_command(block);
    std::uint8_t reply[simscan::kCapsSize];
    std::size_t got = 0;
    simscan::ScannerCaps caps;
    if (t.write(t.id, block, sizeof block) != static_cast<int>(sizeof block) ||
        !read_all(t, reply, sizeof reply, &got) || !simscan::decode_caps(reply, got, &caps)) {
        std::printf("caps none\n");
        return;
    }
    std::printf("caps flags=%u pages=%u\n", caps.flags, caps.pages_left);
}

void scan(const Transport &t, const std::vector<std::string> &f)
{
    simscan::ExtendedScan cmd;
    auto num = [&](std::size_t i) { return static_cast<std::uint32_t>(std::strtoul(f[i].c_str(), nullptr, 0)); };
    cmd.window = {num(1), num(2), num(3), num(4), num(5), static_cast<simscan::ScanMode>(num(6))};
    cmd.source = static_cast<simscan::ScanSource>(num(7));
    std::uint8_t block[simscan::kExtendedCommandSize];
    simscan::encode_extended_scan(cmd, block);
    std::uint8_t head[simscan::kReplySize];
    std::size_t got = 0;
    simscan::ScanReply reply;
    if (t.write(t.id, block, sizeof block) != static_cast<int>(sizeof block) ||
        !read_all(t, head, sizeof head, &got) || !simscan::decode_reply(head, got, &reply)) {
        std::printf("scan none\n");
        return;
    }
    std::vector<std::uint8_t> image;
    if (reply.status == simscan::kReplyOk) {
        image.resize(static_cast<std::size_t>(simscan::window_bytes(cmd.window)));
        read_all(t, image.data(), image.size(), &got);
        image.resize(got);
    } else {
        got = 0;
    }
    std::printf("scan status=%u read=%zu\n", reply.status, got);
    if (f.size() > 8) {
        if (FILE *out = std::fopen(f[8].c_str(), "wb")) {
            std::fwrite(image.data(), 1, image.size(), out);
            std::fclose(out);
        }
    }
}

} // namespace

int run_steps(const Transport &t, const std::vector<std::string> &steps)
{
    for (const std::string &step : steps) {
        const std::vector<std::string> f = fields(step);
        if (f.empty())
            continue;
        if (f[0] == "info") {
            info(t);
        } else if (f[0] == "scan" && f.size() >= 8) {
            scan(t, f);
        } else if (f[0] == "stop") {
            std::uint8_t block[simscan::kCommandSize];
            simscan::encode_stop_command(block);
            t.write(t.id, block, sizeof block);
            std::printf("stop\n");
        } else {
            std::fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    const std::uint64_t start = vk::now_ms();
    t.close(t.id, t.port);
    const std::uint64_t took = vk::now_ms() - start;
    std::printf("closed\n");
    std::fprintf(stderr, "close took %llu ms\n", static_cast<unsigned long long>(took));
    return took >= 2000 ? 3 : 0;
}

} // namespace cmdhost
