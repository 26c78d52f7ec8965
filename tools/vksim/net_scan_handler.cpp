#include "net_scan_handler.h"

#include <algorithm>
#include <vector>

#include "Common/clock.h"
#include "scan_session.h"

namespace vksim {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kCommandWaitMs = 100;     // slice of the wait for a command
constexpr int kLingerMs = 10000;        // after the job: wait for the host to close

void serve(vk::netsim::Connection &c, std::uint32_t default_rate, Traffic &traffic, simscan::ImageSource image)
{
    traffic.connections++;
    simscan::ScanSession session(default_rate, image);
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
            if (session.streaming()) {
                const std::uint64_t wait = session.wait_ms(vk::now_ms());
                if (wait > 0)
                    c.pause(static_cast<int>(std::min<std::uint64_t>(wait, kCommandWaitMs)));
            }
            continue;
        }
        if (session.jobs_ended() > 0)
            break;
        if (c.peer_closed())
            return;
        c.wait_received(consumed + 1, kCommandWaitMs);
    }
    c.close_write();
    c.idle(kLingerMs);
}

} // namespace

vk::netsim::TcpHandler scan_handler(std::uint32_t default_rate, std::shared_ptr<Traffic> traffic,
                                    simscan::ImageSource image)
{
    return [default_rate, traffic, image](vk::netsim::Connection &c) { serve(c, default_rate, *traffic, image); };
}

} // namespace vksim
