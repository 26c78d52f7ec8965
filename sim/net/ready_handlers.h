// Ready-made behaviour of the simulated network scanner: handlers for a
// connection and for datagrams, and the status reply bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/internal/scanner_wire.h"
#include "sim/net/sim_connection.h"
#include "sim/net/udp_responder.h"

namespace vk::netsim {

enum class Then { Idle, CloseWrite, Close, Reset };
// Sends the chunks with pause_ms between them, then does what `then` says
// (Idle: until the host closes; CloseWrite: FIN, then idle).
TcpHandler send_chunks(std::vector<std::string> chunks, int pause_ms, Then then);
// Answers every datagram with the same bytes.
UdpHandler reply_with(std::vector<std::uint8_t> bytes, std::uint32_t from_ip = 0);
// An 80-byte status reply record (vk::make_status_reply): the given flag, HighErrorCode and
// model text, everything else zero.
std::vector<std::uint8_t> status_reply(std::uint8_t high_error, std::uint8_t flag = kReplyFlag,
                                       const char *model = "QM F410TKJv");

} // namespace vk::netsim
