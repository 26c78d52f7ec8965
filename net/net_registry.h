// Registry of the open TCP connections, keyed by scanner address (internal).
// The list itself is part of the library's state (net_state.h); each node
// owns its connection's descriptor. Used from one host thread at a time;
// no locks.
#pragma once

#include "Common/internal/unique_fd.h"
#include "net/net_state.h"

namespace vk::net {

// The descriptor registered for ip (newest first), or 0. The registry keeps
// owning it.
int get_sd_by_ip(unsigned int ip);
// The node registered for ip (newest first), or null; for Read, which keeps
// its receive-queue hint there.
Opened_Device *find_connection(unsigned int ip);
// Registers sd under ip in front of the list and takes it over: true, or
// false when out of memory (sd stays the caller's).
bool add_opened_list(UniqueFd &sd, unsigned int ip);
// Unregisters the first node of ip and hands its descriptor back (empty
// when ip was not registered).
[[nodiscard]] UniqueFd delete_opened_list(unsigned int ip);

} // namespace vk::net
