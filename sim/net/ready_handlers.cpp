// Ready-made behaviour of the simulated network scanner.
#include "sim/net/ready_handlers.h"

#include "Common/structure.h"

namespace vk::netsim {

TcpHandler send_chunks(std::vector<std::string> chunks, int pause_ms, Then then)
{
    return [chunks = std::move(chunks), pause_ms, then](Connection &c) {
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0)
                c.pause(pause_ms);
            if (!c.send(chunks[i]))
                return;
        }
        switch (then) {
        case Then::Idle:
            c.idle();
            break;
        case Then::CloseWrite:
            c.close_write();
            c.idle();
            break;
        case Then::Close:
            break;
        case Then::Reset:
            c.reset();
            break;
        }
    };
}

UdpHandler reply_with(std::vector<std::uint8_t> bytes, std::uint32_t from_ip)
{
    return [bytes = std::move(bytes), from_ip](const UdpDatagram &) {
        return std::vector<UdpReply>{UdpReply{bytes, from_ip, 0}};
    };
}

std::vector<std::uint8_t> status_reply(std::uint8_t high_error, std::uint8_t flag, const char *model)
{
    const ResponseDeviceInfo r = make_status_reply(high_error, model, 0, flag);
    const auto *p = reinterpret_cast<const std::uint8_t *>(&r);
    return std::vector<std::uint8_t>(p, p + sizeof r);
}

} // namespace vk::netsim
