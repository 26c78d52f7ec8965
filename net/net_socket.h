// Socket creation for the network library (internal).
#pragma once

#include <cstdint>

#include <netinet/in.h>

#include "Common/internal/unique_fd.h"

namespace vk::net {

// A close-on-exec IPv4 socket of the given type and protocol that never has
// descriptor 0: when 0 was free (the host closed standard input) the socket
// is moved to the lowest free descriptor above 0 and 0 is free again.
// Empty, with errno set, on failure.
UniqueFd open_inet_socket(int type, int protocol);

// Address ip (network byte order) on the scanner port (kScannerPort).
sockaddr_in scanner_endpoint(std::uint32_t ip);

} // namespace vk::net
