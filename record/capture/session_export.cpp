#include "record/capture/session_export.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "record/capture/byte_order.h"
#include "record/capture/capture_pause.h"
#include "record/capture/usb_packet.h"

namespace vk::capture {
namespace {

using session::Exchange;
using session::Kind;

constexpr std::uint64_t kStepNs = 100;

std::uint32_t host_of(const session::Session &s)
{
    if (s.host_address)
        return s.host_address;
    std::uint32_t base = 0x0a4d0000; // 10.77.0.x
    if (!s.scanners.empty()) {
        std::uint8_t b[4];
        std::memcpy(b, &s.scanners.front().address, 4);
        base = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8;
    }
    for (std::uint32_t last = 1; last < 255; ++last) {
        const std::uint32_t h = base | last;
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                                       static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
        std::uint32_t a;
        std::memcpy(&a, bytes, 4);
        if (std::none_of(s.scanners.begin(), s.scanners.end(), [&](const auto &x) { return x.address == a; }))
            return a;
    }
    return 0;
}

class NetWriter {
public:
    NetWriter(const session::Session &s, const FrameSink &sink) : host_(host_of(s)), sink_(sink) {}

    void exchange(const Exchange &e)
    {
        time_ += kStepNs + e.pause_ms * kNsPerMs;
        switch (e.kind) {
        case Kind::UdpOut:
            udp(host_, session::kScannerPort, e.peer, e.peer_port, e.bytes);
            break;
        case Kind::UdpIn:
            udp(e.peer, e.peer_port, host_, session::kScannerPort, e.bytes);
            break;
        case Kind::TcpConnect: {
            Conn &c = conns_[e.channel];
            c = Conn{};
            c.scanner = e.peer;
            c.port = static_cast<std::uint16_t>(40000 + e.channel % 20000);
            c.host_seq = 0x01000000u * static_cast<std::uint32_t>(e.channel % 200 + 1);
            c.scanner_seq = 0x80000000u + 0x00100000u * static_cast<std::uint32_t>(e.channel % 1000);
            segment(c, true, kTcpSyn, {});
            c.host_seq += 1;
            if (e.result.ok()) {
                segment(c, false, kTcpSyn | kTcpAck, {});
                c.scanner_seq += 1;
                segment(c, true, kTcpAck, {});
                c.open = true;
            } else if (e.result != session::Result::Timeout) {
                segment(c, false, kTcpRst | kTcpAck, {});
            }
            break;
        }
        case Kind::TcpOut:
        case Kind::TcpIn: {
            auto it = conns_.find(e.channel);
            if (it == conns_.end() || !it->second.open)
                break;
            Conn &c = it->second;
            const bool from_host = e.kind == Kind::TcpOut;
            for (std::size_t at = 0; at < e.bytes.size(); at += kSegmentBytes) {
                const std::size_t n = std::min(kSegmentBytes, e.bytes.size() - at);
                const bool last = at + n == e.bytes.size();
                segment(c, from_host, kTcpAck | (last ? kTcpPsh : 0), ByteSpan(e.bytes).subspan(at, n));
            }
            segment(c, !from_host, kTcpAck, {});
            break;
        }
        case Kind::TcpEof:
        case Kind::TcpClose: {
            auto it = conns_.find(e.channel);
            if (it == conns_.end() || !it->second.open)
                break;
            Conn &c = it->second;
            const bool from_host = e.kind == Kind::TcpClose;
            if (from_host ? c.host_fin : c.scanner_fin)
                break;
            segment(c, from_host, kTcpFin | kTcpAck, {});
            (from_host ? c.host_seq : c.scanner_seq) += 1;
            (from_host ? c.host_fin : c.scanner_fin) = true;
            segment(c, !from_host, kTcpAck, {});
            if (from_host)
                c.open = false;
            break;
        }
        case Kind::TcpReset: {
            auto it = conns_.find(e.channel);
            if (it == conns_.end() || !it->second.open)
                break;
            segment(it->second, false, kTcpRst | kTcpAck, {});
            it->second.open = false;
            break;
        }
        default:
            break;
        }
    }

private:
    struct Conn {
        std::uint32_t scanner = 0;
        std::uint16_t port = 0;
        std::uint32_t host_seq = 0, scanner_seq = 0;
        bool open = false, host_fin = false, scanner_fin = false;
    };

    static void mac_of(std::uint32_t address, std::vector<std::uint8_t> &b)
    {
        std::uint8_t a[4];
        std::memcpy(a, &address, 4);
        if (a[3] == 0xff) {
            b.insert(b.end(), 6, 0xff);
            return;
        }
        b.insert(b.end(), {0x02, 0x76, 0x6b, a[1], a[2], a[3]});
    }

    // Ethernet and IPv4 headers in front of a transport header and payload.
    void frame(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol, std::vector<std::uint8_t> transport,
               ByteSpan payload)
    {
        std::vector<std::uint8_t> f;
        f.reserve(34 + transport.size() + payload.size());
        mac_of(dst, f);
        mac_of(src, f);
        put_be16(f, 0x0800);
        const std::size_t ip = f.size();
        f.push_back(0x45);
        f.push_back(0);
        put_be16(f, static_cast<std::uint16_t>(20 + transport.size() + payload.size()));
        put_be16(f, ip_id_++);
        put_be16(f, 0x4000); // don't fragment
        f.push_back(64);
        f.push_back(protocol);
        put_be16(f, 0);
        const auto *s = reinterpret_cast<const std::uint8_t *>(&src);
        const auto *d = reinterpret_cast<const std::uint8_t *>(&dst);
        f.insert(f.end(), s, s + 4);
        f.insert(f.end(), d, d + 4);
        const std::uint16_t ip_sum = internet_checksum(ByteSpan(f).subspan(ip, 20));
        f[ip + 10] = static_cast<std::uint8_t>(ip_sum >> 8);
        f[ip + 11] = static_cast<std::uint8_t>(ip_sum);
        // The transport checksum covers a pseudo-header, the header and the payload.
        const std::size_t length = transport.size() + payload.size();
        std::vector<std::uint8_t> pseudo(s, s + 4);
        pseudo.insert(pseudo.end(), d, d + 4);
        pseudo.push_back(0);
        pseudo.push_back(protocol);
        put_be16(pseudo, static_cast<std::uint16_t>(length));
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < pseudo.size(); i += 2)
            sum += be16(pseudo.data() + i);
        for (std::size_t i = 0; i + 1 < transport.size(); i += 2)
            sum += be16(transport.data() + i);
        std::uint16_t check = internet_checksum(payload, sum);
        if (protocol == kProtoUdp && check == 0)
            check = 0xffff;
        const std::size_t at = protocol == kProtoUdp ? 6 : 16;
        transport[at] = static_cast<std::uint8_t>(check >> 8);
        transport[at + 1] = static_cast<std::uint8_t>(check);
        f.insert(f.end(), transport.begin(), transport.end());
        f.insert(f.end(), payload.begin(), payload.end());
        sink_(kExportEpochNs + time_, f);
    }

    void udp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport, ByteSpan payload)
    {
        std::vector<std::uint8_t> u;
        put_be16(u, sport);
        put_be16(u, dport);
        put_be16(u, static_cast<std::uint16_t>(8 + payload.size()));
        put_be16(u, 0);
        frame(src, dst, kProtoUdp, std::move(u), payload);
    }

    void segment(Conn &c, bool from_host, std::uint8_t flags, ByteSpan payload)
    {
        std::vector<std::uint8_t> t;
        put_be16(t, from_host ? c.port : session::kScannerPort);
        put_be16(t, from_host ? session::kScannerPort : c.port);
        std::uint32_t &seq = from_host ? c.host_seq : c.scanner_seq;
        put_be32(t, seq);
        put_be32(t, (flags & kTcpAck) ? (from_host ? c.scanner_seq : c.host_seq) : 0);
        t.push_back(0x50);
        t.push_back(flags);
        put_be16(t, 65535); // window
        put_be16(t, 0);     // checksum
        put_be16(t, 0);     // urgent
        frame(from_host ? host_ : c.scanner, from_host ? c.scanner : host_, kProtoTcp, std::move(t), payload);
        seq += static_cast<std::uint32_t>(payload.size());
    }

    std::uint32_t host_;
    const FrameSink &sink_;
    std::uint64_t time_ = 0;
    std::uint16_t ip_id_ = 1;
    std::map<int, Conn> conns_;
};

std::int32_t status_of(const session::Result &result)
{
    switch (result.code()) {
    case session::Result::Ok:
        return 0;
    case session::Result::Timeout:
        return -ENOENT;
    case session::Result::Pipe:
        return -EPIPE;
    case session::Result::NoDevice:
        return -ENODEV;
    case session::Result::Overflow:
        return -EOVERFLOW;
    case session::Result::Io:
        return -EPROTO;
    default:
        return -EIO;
    }
}

class UsbWriter {
public:
    UsbWriter(const session::UsbDevice &d, const FrameSink &sink) : sink_(sink)
    {
        unsigned bus = 1, address = 2;
        session::parse_usb_device_name(d.device, &bus, &address);
        bus_ = static_cast<std::uint16_t>(bus);
        address_ = static_cast<std::uint8_t>(address);
    }

    // The enumeration: device and configuration descriptors.
    void descriptors(const session::UsbDevice &d, std::uint8_t serial_index)
    {
        std::vector<std::uint8_t> dev = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
        put_le16(dev, d.vendor);
        put_le16(dev, d.product);
        put_le16(dev, 0x0100);
        dev.insert(dev.end(), {0, 0, serial_index, 1});
        control_in({0x80, 6, 0x00, 0x01, 0, 0, 18, 0}, dev, 0);
        std::vector<std::uint8_t> config = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xff, 0, 0, 0};
        for (std::uint8_t ep : {d.in_endpoint, d.out_endpoint}) {
            config.insert(config.end(), {7, 5, ep, 2});
            put_le16(config, static_cast<std::uint16_t>(d.packet_size));
            config.push_back(0);
        }
        control_in({0x80, 6, 0x00, 0x02, 0, 0, 32, 0}, config, 0);
    }

    bool exchange(const Exchange &e)
    {
        time_ += kStepNs;
        switch (e.kind) {
        case Kind::UsbString: {
            std::vector<std::uint8_t> d;
            if (e.result.ok()) {
                d = {static_cast<std::uint8_t>(2 + 2 * std::min<std::size_t>(e.text.size(), 126)), 3};
                for (std::size_t i = 0; i < e.text.size() && i < 126; ++i)
                    put_le16(d, static_cast<std::uint8_t>(e.text[i]));
            }
            control_in({0x80, 6, static_cast<std::uint8_t>(e.number), 3, 0x09, 0x04, 255, 0}, d, status_of(e.result));
            return true;
        }
        case Kind::UsbControl: {
            const std::array<std::uint8_t, 8> setup = {
                e.request_type, e.request, static_cast<std::uint8_t>(e.value), static_cast<std::uint8_t>(e.value >> 8),
                static_cast<std::uint8_t>(e.index), static_cast<std::uint8_t>(e.index >> 8),
                static_cast<std::uint8_t>(e.setup_length), static_cast<std::uint8_t>(e.setup_length >> 8)};
            if (e.request_type & 0x80) {
                control_in(setup, e.bytes, status_of(e.result));
            } else {
                UsbPacket s = base(kUsbControl, 0x00);
                s.has_setup = true;
                s.setup = setup;
                s.data = e.bytes;
                s.length = static_cast<std::uint32_t>(e.bytes.size());
                UsbPacket c = base(kUsbControl, 0x00);
                c.submit = false;
                c.status = status_of(e.result);
                c.length = static_cast<std::uint32_t>(e.count);
                pair(s, c, 0);
            }
            return true;
        }
        case Kind::UsbBulkOut: {
            UsbPacket s = base(kUsbBulk, static_cast<std::uint8_t>(e.number));
            s.data = e.bytes;
            s.length = static_cast<std::uint32_t>(e.bytes.size());
            UsbPacket c = base(kUsbBulk, static_cast<std::uint8_t>(e.number));
            c.submit = false;
            c.status = status_of(e.result);
            c.length = static_cast<std::uint32_t>(e.count);
            pair(s, c, 0);
            return true;
        }
        case Kind::UsbBulkIn: {
            UsbPacket s = base(kUsbBulk, static_cast<std::uint8_t>(e.number));
            s.length = static_cast<std::uint32_t>(e.length);
            UsbPacket c = base(kUsbBulk, static_cast<std::uint8_t>(e.number));
            c.submit = false;
            c.status = status_of(e.result);
            c.data = e.bytes;
            c.length = static_cast<std::uint32_t>(e.bytes.size());
            pair(s, c, e.pause_ms * kNsPerMs);
            return true;
        }
        default:
            return false; // opens, closes and claims do not show on the bus
        }
    }

private:
    UsbPacket base(std::uint8_t transfer, std::uint8_t endpoint) const
    {
        UsbPacket p;
        p.id = 0xffff888000000000ull + urbs_ * 0x100;
        p.transfer = transfer;
        p.endpoint = endpoint;
        p.bus = bus_;
        p.address = address_;
        p.status = -EINPROGRESS;
        return p;
    }

    void control_in(const std::array<std::uint8_t, 8> &setup, const std::vector<std::uint8_t> &reply,
                    std::int32_t status)
    {
        UsbPacket s = base(kUsbControl, 0x80);
        s.has_setup = true;
        s.setup = setup;
        s.length = static_cast<std::uint32_t>(setup[6] | setup[7] << 8);
        UsbPacket c = base(kUsbControl, 0x80);
        c.submit = false;
        c.status = status;
        c.data = reply;
        c.length = static_cast<std::uint32_t>(reply.size());
        pair(s, c, 0);
    }

    void pair(UsbPacket &s, UsbPacket &c, std::uint64_t pause_ns)
    {
        emit(s);
        time_ += kStepNs + pause_ns;
        emit(c);
        ++urbs_;
    }

    void emit(const UsbPacket &p)
    {
        const std::uint64_t t = kExportEpochNs + time_;
        const auto frame = encode_usbmon(p, static_cast<std::int64_t>(t / 1000000000),
                                         static_cast<std::int32_t>(t % 1000000000 / 1000));
        sink_(t, frame);
    }

    const FrameSink &sink_;
    std::uint16_t bus_ = 1;
    std::uint8_t address_ = 2;
    std::uint64_t time_ = 0;
    std::uint64_t urbs_ = 0;
};

} // namespace

std::uint16_t internet_checksum(ByteSpan bytes, std::uint32_t sum)
{
    std::uint64_t s = sum;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        s += be16(bytes.data() + i);
    if (i < bytes.size())
        s += std::uint32_t{bytes[i]} << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
}

ExportPlan plan_export(const session::Session &s, session::ExchangeStream &exchanges)
{
    bool net = !s.scanners.empty() || s.host_address;
    const session::UsbDevice *d = s.usb.empty() ? nullptr : &s.usb.front();
    ExportPlan plan;
    Exchange e;
    std::size_t index = 0;
    while (exchanges.next(&e, &index)) {
        net = net || !is_usb(e.kind);
        // The serial's index: the string read that returned it.
        if (d && e.kind == Kind::UsbString && e.device == d->device && d->serial && e.text == *d->serial &&
            !plan.serial_index)
            plan.serial_index = static_cast<std::uint8_t>(e.number);
    }
    plan.link = net || s.usb.empty() ? kLinkEthernet : kLinkUsbLinuxMmapped;
    return plan;
}

void export_exchanges(const session::Session &s, const ExportPlan &plan, session::ExchangeStream &exchanges,
                      const FrameSink &sink, std::vector<std::string> *notes)
{
    std::uint64_t left = 0;
    Exchange e;
    std::size_t index = 0;
    if (plan.link == kLinkEthernet) {
        NetWriter w(s, sink);
        while (exchanges.next(&e, &index)) {
            if (is_usb(e.kind))
                ++left;
            else
                w.exchange(e);
        }
        if (left)
            notes->push_back(std::to_string(left) + " USB exchanges left out (a network export)");
        return;
    }
    const session::UsbDevice &d = s.usb.front();
    UsbWriter w(d, sink);
    w.descriptors(d, plan.serial_index);
    std::uint64_t other = 0;
    while (exchanges.next(&e, &index)) {
        if (e.device != d.device)
            ++other;
        else if (!w.exchange(e))
            ++left;
    }
    if (left)
        notes->push_back(std::to_string(left) +
                         " exchanges without a form on the bus left out (opens, closes, interface claims)");
    if (other)
        notes->push_back(std::to_string(other) + " exchanges of other devices left out");
}

int export_link(const session::Session &s)
{
    const auto all = session::exchanges_of(s);
    return plan_export(s, *all).link;
}

void export_session(const session::Session &s, const FrameSink &sink, std::vector<std::string> *notes)
{
    const auto once = session::exchanges_of(s);
    const ExportPlan plan = plan_export(s, *once);
    const auto again = session::exchanges_of(s);
    export_exchanges(s, plan, *again, sink, notes);
}

} // namespace vk::capture
