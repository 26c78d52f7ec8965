// The UDP exchange with a scanner on its port, as plain functions on bytes
// (internal): judging a received reply. The request itself is
// vk::build_status_request (Common/internal/scanner_wire.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Common/internal/scanner_wire.h"
#include "Common/structure.h"

namespace vk::net {

using vk::kReplyFlag;
// Receive buffer of one datagram: longer datagrams are cut to this size.
inline constexpr std::size_t kReplyBufferSize = 512;

// True when len received bytes carry the reply flag in byte 4 (a datagram of
// 5 bytes can already be a reply).
bool has_reply_flag(const unsigned char *bytes, std::size_t len);

// The status query's acceptance: at least one byte, sent from expected_ip
// (network byte order, the port is not compared), with the reply flag.
bool accept_status_reply(const unsigned char *bytes, std::size_t len, std::uint32_t sender_ip,
                         std::uint32_t expected_ip);

// The record a received datagram gives: its first 80 bytes, zero-filled
// where the datagram is shorter.
ResponseDeviceInfo status_record_from(const unsigned char *bytes, std::size_t len);

} // namespace vk::net
