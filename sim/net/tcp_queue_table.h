// The kernel's table of TCP sockets (/proc/net/tcp) as replay reads it: how
// many received bytes one connection's socket holds that its program has
// not read yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vk::netsim {

// The receive queue of the socket bound to local:local_port and connected
// to remote:remote_port, from the text of the table. Addresses in network
// byte order, ports in host order. False when the table lists no such
// socket or its line does not read.
bool tcp_receive_queue(std::string_view table, std::uint32_t local, std::uint16_t local_port, std::uint32_t remote,
                       std::uint16_t remote_port, std::size_t *queued);

} // namespace vk::netsim
