// The network library's operations behind its exported names (internal).
// velkor_net_api.cpp maps each exported function to one of these; inside
// the library code calls these, never an exported name, which a host may
// interpose. Arguments, results and messages are those of the exported
// functions (velkor_net.h); each lives in the file named above it.
#pragma once

#include <cstdint>

#include <sys/socket.h>

#include "Common/structure.h"
#include "net/velkor_net.h"

namespace vk::net {

// net_open_close.cpp: the connection of one scanner.
int open_device(unsigned int ip);
int close_device(unsigned int ip);
// Reads and discards what ip still sends until 5 s of silence.
void drain(unsigned int ip);

// net_connect.cpp: a connect that waits at most `timeout` seconds.
int connect_within(int sd, sockaddr *scanner_addr, int addrlen, int timeout);

// net_transfer.cpp: data over the connection.
int read(unsigned int ip, unsigned char *buffer, unsigned int size, bool ask_status, std::uint64_t timeout_ms);
int write(unsigned int ip, const unsigned char *buffer, unsigned int size);
// A new connection: lets Read learn from each receive whether bytes are
// left in the queue (TCP_INQ; without it Read asks poll first, as before).
void prepare_connection(int sd);

// net_status.cpp: the status query over UDP.
int query_status(unsigned int ip, ResponseDeviceInfo *record);

// net_discovery.cpp: discovery by broadcast on every IPv4 interface.
int search_ipv4(Devices *list);

// net_probe.cpp: the reachability probe.
int probe(unsigned int ip, Match_Fun match_fun);

// address_family.cpp: the family of a numeric address text.
int address_family(const char *text);

} // namespace vk::net
