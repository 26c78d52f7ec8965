#include "net/probe_answer.h"

#include <cstring>
#include <netinet/in.h>

namespace vk::net {

ProbeAnswer judge_probe_answer(ssize_t received, const sockaddr *sender, socklen_t sender_size,
                               std::uint32_t probed)
{
    if (sender == nullptr || sender_size < static_cast<socklen_t>(sizeof(sockaddr_in)) ||
        sender->sa_family != AF_INET)
        return ProbeAnswer::Foreign;
    sockaddr_in from;
    std::memcpy(&from, sender, sizeof from);
    if (from.sin_addr.s_addr != probed)
        return ProbeAnswer::Foreign;
    return received >= 1 ? ProbeAnswer::ForCallback : ProbeAnswer::Empty;
}

} // namespace vk::net
