// Judging one datagram received by the reachability probe (internal, no
// sockets).
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

namespace vk::net {

enum class ProbeAnswer {
    ForCallback, // from the probed address with at least one byte: ask the host
    Empty,       // from the probed address, but empty: no answer
    Foreign,     // from another sender: drop it and keep waiting
};

// `received` is the result of the receive, `sender`/`sender_size` the
// address it reported; `probed` is the probed IPv4 address in network byte
// order. Only an IPv4 sender whose address equals `probed` counts (its port
// is not compared).
ProbeAnswer judge_probe_answer(ssize_t received, const sockaddr *sender, socklen_t sender_size,
                               std::uint32_t probed);

} // namespace vk::net
