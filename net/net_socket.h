// Socket creation for the network library (internal).
#pragma once

#include "Common/unique_fd.h"

namespace vk::net {

// A close-on-exec IPv4 socket of the given type and protocol that never has
// descriptor 0: when 0 was free (the host closed standard input) the socket
// is moved to the lowest free descriptor above 0 and 0 is free again.
// Empty, with errno set, on failure.
UniqueFd open_inet_socket(int type, int protocol);

} // namespace vk::net
