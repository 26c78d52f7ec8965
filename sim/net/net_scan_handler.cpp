#include "sim/net/net_scan_handler.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <vector>

#include "Common/internal/clock.h"

namespace vk::netsim {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kCommandWaitMs = 100;     // slice of the wait for a command
constexpr int kLingerMs = 10000;        // after the job: wait for the host to close

// Waits (bounded) until the host has taken everything sent, so that a
// reset loses none of it.
void wait_taken(Connection &c)
{
    for (int i = 0; i < 200 && !c.stopping(); ++i) {
        int queued = 0;
        if (::ioctl(c.fd(), SIOCOUTQ, &queued) != 0 || queued == 0)
            return;
        c.pause(5);
    }
}

void serve(Connection &c, vk::simscan::SessionConfig config, Traffic &traffic)
{
    traffic.connections++;
    vk::simscan::ScanSession session(std::move(config));
    std::size_t consumed = 0;
    std::vector<std::uint8_t> out(kChunk);
    auto take_commands = [&] {
        const std::vector<std::uint8_t> in = c.received();
        if (in.size() > consumed) {
            session.receive(in.data() + consumed, in.size() - consumed, vk::now_ms());
            traffic.received += in.size() - consumed;
            consumed = in.size();
        }
    };
    while (!c.stopping()) {
        take_commands();
        if (session.streaming()) {
            const std::size_t n = session.produce(out.data(), out.size(), vk::now_ms());
            if (n > 0 && !c.send(out.data(), n))
                return;
            traffic.sent += n;
            if (session.vanished()) {
                wait_taken(c);
                c.reset();
                return;
            }
            if (session.streaming()) {
                const std::uint64_t wait = session.wait_ms(vk::now_ms());
                if (wait > 0)
                    c.pause(static_cast<int>(std::min<std::uint64_t>(wait, kCommandWaitMs)));
            }
            continue;
        }
        if (session.finished())
            break;
        if (c.peer_closed())
            return;
        c.wait_received(consumed + 1, kCommandWaitMs);
    }
    c.close_write();
    c.idle(kLingerMs);
}

} // namespace

TcpHandler scan_handler(std::uint32_t default_rate, std::uint64_t vanish_after,
                                    ScannerStates scanners, std::shared_ptr<Traffic> traffic,
                                    vk::simscan::ImageSource image)
{
    return [default_rate, vanish_after, scanners, traffic, image](Connection &c) {
        vk::simscan::SessionConfig config;
        config.default_rate = default_rate;
        config.vanish_after = vanish_after;
        config.image = image;
        const auto it = scanners.find(c.local_ip());
        if (it != scanners.end())
            config.scanner = it->second;
        serve(c, std::move(config), *traffic);
    };
}

} // namespace vk::netsim
