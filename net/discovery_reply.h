// Judging one datagram received while discovery serves an interface, and
// filling the list entry of an accepted scanner (internal, no sockets).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Common/structure.h"
#include "net/udp_exchange.h"

namespace vk::net {

// Room for dotted-decimal IPv4 text with its terminator.
inline constexpr std::size_t kIpv4TextSize = 16;

enum class ReplyVerdict {
    Accepted,         // a new scanner of a supported model: append it
    NotAReply,        // byte 4 is not the reply flag 0x20
    OffSubnet,        // the sender is not on the interface's subnet
    AlreadyListed,    // an IPV4 entry already holds the sender's address text
    UnsupportedModel, // the model text names no supported model
    ListFull,         // acceptable, but the list has no free entry
};

struct DiscoveryReply {
    ReplyVerdict verdict = ReplyVerdict::NotAReply;
    // Filled once the datagram got past the duplicate check (verdicts
    // Accepted, UnsupportedModel, ListFull):
    char address_text[kIpv4TextSize] = {};                  // the sender, dotted
    char model_text[kReplyBufferSize - 16 + 1] = {};   // the reply's model text
    // Filled for Accepted and ListFull: the supported name, as the model
    // table spells it.
    char model_name[64] = {};
};

// Dotted-decimal text of an IPv4 address given in network byte order.
void format_ipv4(std::uint32_t address, char (&text)[kIpv4TextSize]);

// Judges the first `size` bytes of a datagram (at most kReplyBufferSize are
// looked at) from `sender`, received on the interface with `if_address`
// and `netmask`; all three addresses in network byte order. `list` is the
// host's list as it stands; an nDeviceCount outside 0..256 leaves no room
// and only the entries inside the record are compared.
DiscoveryReply judge_discovery_reply(const unsigned char *data, std::size_t size, std::uint32_t sender,
                                     std::uint32_t if_address, std::uint32_t netmask, const Devices &list);

// Writes the fields of a discovered scanner's entry; other bytes of the
// entry keep what they held.
void fill_discovery_entry(DeviceDesc &entry, std::uint32_t sender, const char *address_text,
                          const char *model_name);

} // namespace vk::net
