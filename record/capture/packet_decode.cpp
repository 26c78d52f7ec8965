#include "record/capture/packet_decode.h"

#include <cstring>

#include "record/capture/byte_order.h"

namespace vk::capture {
namespace {

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherVlan = 0x8100;
constexpr std::uint16_t kEtherQinQ = 0x88a8;

Decode bad(std::string *why, const char *text)
{
    *why = text;
    return Decode::Bad;
}

// The frame from offset at, when the protocol in front of it is IPv4.
Decode ipv4_at(ByteSpan frame, std::size_t at, std::uint16_t protocol, ByteSpan *ip)
{
    if (protocol != kEtherIpv4)
        return Decode::Skip;
    *ip = frame.subspan(at);
    return Decode::Ok;
}

} // namespace

bool is_network_link(int link)
{
    return link == kLinkEthernet || link == kLinkRawIp || link == kLinkSll || link == kLinkIpv4 || link == kLinkSll2;
}

bool is_usb_link(int link) { return link == kLinkUsbLinux || link == kLinkUsbLinuxMmapped || link == kLinkUsbPcap; }

Decode ip_of_frame(int link, ByteSpan frame, ByteSpan *ip, std::string *why)
{
    const std::uint8_t *p = frame.data();
    switch (link) {
    case kLinkEthernet: {
        std::size_t at = 12;
        if (frame.size() < at + 2)
            return bad(why, "an Ethernet frame shorter than its header");
        std::uint16_t type = be16(p + at);
        // At most two VLAN tags.
        for (int tags = 0; tags < 2 && (type == kEtherVlan || type == kEtherQinQ); ++tags) {
            at += 4;
            if (frame.size() < at + 2)
                return bad(why, "an Ethernet frame shorter than its VLAN tag");
            type = be16(p + at);
        }
        return ipv4_at(frame, at + 2, type, ip);
    }
    case kLinkSll:
        if (frame.size() < 16)
            return bad(why, "a cooked (SLL) frame shorter than its header");
        return ipv4_at(frame, 16, be16(p + 14), ip);
    case kLinkSll2:
        if (frame.size() < 20)
            return bad(why, "a cooked (SLL2) frame shorter than its header");
        return ipv4_at(frame, 20, be16(p), ip);
    case kLinkRawIp:
    case kLinkIpv4:
        if (frame.empty())
            return bad(why, "an empty raw IP frame");
        if ((p[0] >> 4) != 4)
            return Decode::Skip;
        *ip = frame;
        return Decode::Ok;
    default:
        return bad(why, "a link type that carries no IPv4");
    }
}

Decode decode_ipv4(ByteSpan ip, IpPacket *out, std::string *why)
{
    *out = IpPacket{};
    const std::uint8_t *p = ip.data();
    if (ip.size() < 20)
        return bad(why, "an IPv4 packet shorter than its header");
    if ((p[0] >> 4) != 4)
        return bad(why, "a packet marked IPv4 that is not IPv4");
    const std::size_t header = std::size_t{p[0] & 0x0fu} * 4;
    const std::size_t total = be16(p + 2);
    if (header < 20 || total < header)
        return bad(why, "an IPv4 header with impossible lengths");
    if (ip.size() < header)
        return bad(why, "an IPv4 packet cut inside its header");
    const std::uint16_t fragment = be16(p + 6);
    if ((fragment & 0x3fff) != 0)
        return bad(why, "an IPv4 fragment (fragments are not put together)");
    out->protocol = p[9];
    std::memcpy(&out->src, p + 12, 4);
    std::memcpy(&out->dst, p + 16, 4);
    // Ethernet pads short frames: the total length bounds the packet.
    const std::size_t held = ip.size() < total ? ip.size() : total;
    ByteSpan body = ip.subspan(header, held - header);
    const bool cut = ip.size() < total;
    if (out->protocol == kProtoUdp) {
        if (body.size() < 8)
            return bad(why, cut ? "a UDP packet cut inside its header" : "a UDP packet shorter than its header");
        const std::uint8_t *u = body.data();
        out->src_port = be16(u);
        out->dst_port = be16(u + 2);
        const std::size_t length = be16(u + 4);
        if (length < 8 || length > total - header)
            return bad(why, "a UDP header with an impossible length");
        out->payload = body.subspan(8, (length < body.size() ? length : body.size()) - 8);
        out->cut = out->payload.size() < length - 8;
        return Decode::Ok;
    }
    if (out->protocol == kProtoTcp) {
        if (body.size() < 20)
            return bad(why, cut ? "a TCP segment cut inside its header" : "a TCP segment shorter than its header");
        const std::uint8_t *t = body.data();
        const std::size_t offset = static_cast<std::size_t>(t[12] >> 4) * 4;
        if (offset < 20 || offset > total - header)
            return bad(why, "a TCP header with an impossible length");
        if (body.size() < offset)
            return bad(why, "a TCP segment cut inside its header");
        out->src_port = be16(t);
        out->dst_port = be16(t + 2);
        out->seq = be32(t + 4);
        out->ack = be32(t + 8);
        out->flags = t[13];
        out->payload = body.subspan(offset);
        out->cut = cut;
        return Decode::Ok;
    }
    return Decode::Skip;
}

Decode decode_ip_frame(int link, ByteSpan frame, IpPacket *out, std::string *why)
{
    ByteSpan ip;
    const Decode d = ip_of_frame(link, frame, &ip, why);
    if (d != Decode::Ok) {
        *out = IpPacket{};
        return d;
    }
    return decode_ipv4(ip, out, why);
}

} // namespace vk::capture
