// Fuzz target: the probe's sender check on a socket address and receive
// result taken from the input.
//
// Input layout: 4 bytes probed address, 1 byte receive-result selector,
// 1 byte address size, then the bytes of the sender's socket address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/probe_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (data == nullptr || size < 6)
        return 0;
    std::uint32_t probed = 0;
    std::memcpy(&probed, data, 4);
    const ssize_t received = static_cast<ssize_t>(static_cast<std::int8_t>(data[4]));
    sockaddr_storage sender{};
    const std::size_t room = size - 6 < sizeof sender ? size - 6 : sizeof sender;
    std::memcpy(&sender, data + 6, room);
    const socklen_t sender_size = static_cast<socklen_t>(data[5] % (sizeof sender + 1));

    const auto answer =
        vk::net::judge_probe_answer(received, reinterpret_cast<const sockaddr *>(&sender), sender_size, probed);
    if (answer != vk::net::ProbeAnswer::Foreign) {
        sockaddr_in from;
        std::memcpy(&from, &sender, sizeof from);
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != probed)
            std::abort();
        if ((answer == vk::net::ProbeAnswer::ForCallback) != (received >= 1))
            std::abort();
    }
    return 0;
}
