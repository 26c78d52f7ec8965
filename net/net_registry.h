// Registry of the open TCP connections, keyed by scanner address (internal).
// The registry owns the descriptor of every node. Used from one host thread
// at a time; no locks.
#pragma once

#include "Common/unique_fd.h"

namespace vk::net {

// One open connection. Descriptor 0 is never registered: a lookup result of
// 0 means "not open".
struct Opened_Device {
    int socket_descriptor;
    unsigned int ip;
    Opened_Device *next;
};

// The descriptor registered for ip (newest first), or 0. The registry keeps
// owning it.
int get_sd_by_ip(unsigned int ip);
// Registers sd under ip in front of the list and takes it over: true, or
// false when out of memory (sd stays the caller's).
bool add_opened_list(UniqueFd &sd, unsigned int ip);
// Unregisters the first node of ip and hands its descriptor back (empty
// when ip was not registered).
[[nodiscard]] UniqueFd delete_opened_list(unsigned int ip);

} // namespace vk::net
