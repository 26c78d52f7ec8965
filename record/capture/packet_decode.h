// The link, IPv4, TCP and UDP headers of one captured frame, as plain
// functions on its bytes; reading the capture file is the caller's part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vk::capture {

using ByteSpan = std::span<const std::uint8_t>;

// Link types of capture files (their LINKTYPE_ numbers).
inline constexpr int kLinkEthernet = 1;
inline constexpr int kLinkRawIp = 101;
inline constexpr int kLinkSll = 113;
inline constexpr int kLinkUsbLinux = 189;
inline constexpr int kLinkUsbLinuxMmapped = 220;
inline constexpr int kLinkIpv4 = 228;
inline constexpr int kLinkUsbPcap = 249;
inline constexpr int kLinkSll2 = 276;

bool is_network_link(int link);
bool is_usb_link(int link);

// What a decoder made of a frame: a packet of concern, one of no concern
// (another protocol), or a damaged one (the reason goes to *why).
enum class Decode { Ok, Skip, Bad };

inline constexpr std::uint8_t kProtoTcp = 6, kProtoUdp = 17;
inline constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10;

struct IpPacket {
    std::uint32_t src = 0, dst = 0; // network byte order
    std::uint8_t protocol = 0;      // kProtoTcp or kProtoUdp
    std::uint16_t src_port = 0, dst_port = 0;
    std::uint32_t seq = 0, ack = 0; // TCP
    std::uint8_t flags = 0;         // TCP
    ByteSpan payload;
    bool cut = false; // the capture holds less of the payload than the packet carried
};

// The IPv4 packet inside a frame of the given link type. Skip for another
// network protocol (ARP, IPv6, ...).
Decode ip_of_frame(int link, ByteSpan frame, ByteSpan *ip, std::string *why);

// The TCP or UDP packet inside an IPv4 packet; Skip for other protocols.
// The capture may hold less than the packet's total length (a short snap
// length): what it has is the payload, and cut says so.
Decode decode_ipv4(ByteSpan ip, IpPacket *out, std::string *why);

// Both steps.
Decode decode_ip_frame(int link, ByteSpan frame, IpPacket *out, std::string *why);

} // namespace vk::capture
