#include "record/capture/usb_packet.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "record/capture/byte_order.h"

namespace vk::capture {
namespace {

Decode bad(std::string *why, const char *text)
{
    *why = text;
    return Decode::Bad;
}

constexpr std::size_t kUsbmonHeader = 48, kUsbmonMmappedHeader = 64;
constexpr std::size_t kUsbPcapHeader = 27, kUsbPcapControlHeader = 28;

} // namespace

Decode decode_usbmon(int link, ByteSpan frame, UsbPacket *out, std::string *why)
{
    *out = UsbPacket{};
    const std::size_t header = link == kLinkUsbLinuxMmapped ? kUsbmonMmappedHeader : kUsbmonHeader;
    if (frame.size() < header)
        return bad(why, "a usbmon packet shorter than its header");
    const std::uint8_t *p = frame.data();
    const std::uint8_t type = p[8];
    if (type == 'E')
        return Decode::Skip; // an error event, not a transfer
    if (type != 'S' && type != 'C')
        return bad(why, "a usbmon packet neither submission nor completion");
    out->id = le64(p);
    out->submit = type == 'S';
    out->transfer = p[9];
    out->endpoint = p[10];
    out->address = p[11];
    out->bus = le16(p + 12);
    out->has_setup = p[14] == 0;
    out->status = static_cast<std::int32_t>(le32(p + 28));
    out->length = le32(p + 32);
    const std::uint32_t held = le32(p + 36);
    if (out->has_setup)
        std::memcpy(out->setup.data(), p + 40, 8);
    std::size_t at = header;
    if (link == kLinkUsbLinuxMmapped && out->transfer == kUsbIso) {
        // Isochronous descriptors come first; their data is no concern here.
        const std::uint32_t descriptors = le32(p + 60);
        if (descriptors > (frame.size() - header) / 16)
            return bad(why, "a usbmon packet with more isochronous descriptors than bytes");
        at += std::size_t{descriptors} * 16;
    }
    const std::size_t there = frame.size() - at;
    out->data = frame.subspan(at, std::min<std::size_t>(there, held));
    out->cut = there < held || held < (p[15] == 0 ? out->length : 0);
    if (out->transfer > kUsbBulk)
        return bad(why, "a usbmon packet of an unknown transfer type");
    return Decode::Ok;
}

std::int32_t usbpcap_status_errno(std::uint32_t status)
{
    switch (status) {
    case 0:
        return 0;
    case 0xC0000004u: // STALL_PID
        return -EPIPE;
    case 0xC0010000u: // CANCELED
        return -ENOENT;
    case 0xC0000005u: // DEV_NOT_RESPONDING
    case 0xC0007000u: // DEVICE_GONE
        return -ENODEV;
    case 0xC0000008u: // DATA_OVERRUN
    case 0xC0000012u: // BABBLE_DETECTED
        return -EOVERFLOW;
    default:
        return -EPROTO;
    }
}

Decode decode_usbpcap(ByteSpan frame, UsbPacket *out, std::string *why)
{
    *out = UsbPacket{};
    if (frame.size() < kUsbPcapHeader)
        return bad(why, "a USBPcap packet shorter than its header");
    const std::uint8_t *p = frame.data();
    const std::size_t header = le16(p);
    if (header < kUsbPcapHeader || header > frame.size())
        return bad(why, "a USBPcap header with an impossible length");
    out->usbpcap = true;
    out->id = le64(p + 2);
    out->status = usbpcap_status_errno(le32(p + 10));
    out->submit = (p[16] & 1) == 0;
    out->bus = le16(p + 17);
    const std::uint16_t device = le16(p + 19);
    if (device > 255)
        return bad(why, "a USBPcap packet with a device address above 255");
    out->address = static_cast<std::uint8_t>(device);
    out->endpoint = p[21];
    out->transfer = p[22];
    const std::uint32_t length = le32(p + 23);
    if (out->transfer > kUsbBulk)
        return Decode::Skip; // IRP information and the like
    if (out->transfer == kUsbControl) {
        if (header < kUsbPcapControlHeader)
            return bad(why, "a USBPcap control packet without its stage");
        out->stage = p[27];
        if (out->stage > kStageComplete)
            return bad(why, "a USBPcap control packet of an unknown stage");
    }
    const std::size_t there = frame.size() - header;
    out->data = frame.subspan(header, std::min<std::size_t>(there, length));
    out->cut = there < length;
    out->length = length;
    if (out->stage == kStageSetup) {
        if (out->data.size() < 8)
            return bad(why, "a USBPcap setup stage without its 8 setup bytes");
        out->has_setup = true;
        std::memcpy(out->setup.data(), out->data.data(), 8);
        out->data = out->data.subspan(8);
        out->length -= 8;
    }
    return Decode::Ok;
}

Decode decode_usb_frame(int link, ByteSpan frame, UsbPacket *out, std::string *why)
{
    if (link == kLinkUsbPcap)
        return decode_usbpcap(frame, out, why);
    if (link == kLinkUsbLinux || link == kLinkUsbLinuxMmapped)
        return decode_usbmon(link, frame, out, why);
    *out = UsbPacket{};
    return bad(why, "a link type that carries no USB");
}

std::vector<std::uint8_t> encode_usbmon(const UsbPacket &p, std::int64_t seconds, std::int32_t microseconds)
{
    std::vector<std::uint8_t> b;
    b.reserve(kUsbmonMmappedHeader + p.data.size());
    put_le64(b, p.id);
    b.push_back(p.submit ? 'S' : 'C');
    b.push_back(p.transfer);
    b.push_back(p.endpoint);
    b.push_back(p.address);
    put_le16(b, p.bus);
    b.push_back(p.has_setup ? 0 : '-');
    b.push_back(p.data.empty() ? (p.endpoint & 0x80 ? '<' : '>') : 0);
    put_le64(b, static_cast<std::uint64_t>(seconds));
    put_le32(b, static_cast<std::uint32_t>(microseconds));
    put_le32(b, static_cast<std::uint32_t>(p.status));
    put_le32(b, p.length);
    put_le32(b, static_cast<std::uint32_t>(p.data.size()));
    for (std::uint8_t s : p.has_setup ? p.setup : std::array<std::uint8_t, 8>{})
        b.push_back(s);
    put_le32(b, 0); // interval
    put_le32(b, 0); // start frame
    put_le32(b, 0); // transfer flags
    put_le32(b, 0); // isochronous descriptors
    b.insert(b.end(), p.data.begin(), p.data.end());
    return b;
}

} // namespace vk::capture
