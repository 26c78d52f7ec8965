// The text form of a session (see README.md in this folder).
#include <cstdio>
#include <string>

#include "record/session/hex.h"
#include "record/session/session.h"
#include "record/session/text_escape.h"

namespace vk::session {
namespace {

std::string hex2(unsigned v)
{
    char t[8];
    std::snprintf(t, sizeof t, "%02x", v & 0xff);
    return t;
}

std::string hex4(unsigned v)
{
    char t[8];
    std::snprintf(t, sizeof t, "%04x", v & 0xffff);
    return t;
}

std::string pause(const Exchange &e)
{
    return e.pause_ms ? " +" + std::to_string(e.pause_ms) : "";
}

std::string payload(const Bytes &b)
{
    std::string out;
    if (b.empty())
        return out;
    out.reserve(1 + 2 * b.size());
    out += ' ';
    append_hex(&out, b.data(), b.size());
    return out;
}

// head and the payload, in one allocation (the long lines of a scan).
std::string with_payload(std::string head, const Bytes &b)
{
    if (!b.empty()) {
        head.reserve(head.size() + 1 + 2 * b.size());
        head += ' ';
        append_hex(&head, b.data(), b.size());
    }
    return head;
}

std::string endpoint(const std::string &address, std::uint16_t port)
{
    return address + ":" + std::to_string(port);
}

} // namespace

std::string format_exchange(const Exchange &e)
{
    std::string line = kind_name(e.kind);
    const std::string ch = " " + std::to_string(e.channel);
    switch (e.kind) {
    case Kind::UdpOut:
        return line + ch + " " + endpoint(ipv4_text(e.peer), e.peer_port) + payload(e.bytes);
    case Kind::UdpIn:
        return line + ch + " " + endpoint(ipv4_text(e.peer), e.peer_port) + pause(e) + payload(e.bytes);
    case Kind::TcpConnect:
        return line + ch + " " + ipv4_text(e.peer) + " " + e.result.name();
    case Kind::TcpOut:
        return with_payload(line + ch, e.bytes);
    case Kind::TcpIn:
    case Kind::TcpEof:
    case Kind::TcpReset:
        return with_payload(line + ch + pause(e), e.bytes);
    case Kind::TcpClose:
        return line + ch;
    case Kind::UsbOpen:
        return line + " " + e.device + " " + e.result.name();
    case Kind::UsbClose:
        return line + " " + e.device;
    case Kind::UsbClaim:
    case Kind::UsbRelease:
        return line + " " + e.device + " " + std::to_string(e.number) + " " + e.result.name();
    case Kind::UsbString:
        return line + " " + e.device + " " + std::to_string(e.number) + " " + e.result.name() +
               (e.text.empty() ? "" : " " + escape_text(e.text));
    case Kind::UsbControl:
        return line + " " + e.device + " " + hex2(e.request_type) + " " + hex2(e.request) + " " + hex4(e.value) +
               " " + hex4(e.index) + " " + hex4(e.setup_length) + " " +
               (e.result.ok() ? std::to_string(e.count) : e.result.name()) + payload(e.bytes);
    case Kind::UsbBulkOut:
        return line + " " + e.device + " " + hex2(static_cast<unsigned>(e.number)) + " " + e.result.name() + " " +
               std::to_string(e.count) + payload(e.bytes);
    case Kind::UsbBulkIn:
        return line + " " + e.device + " " + hex2(static_cast<unsigned>(e.number)) + " " + std::to_string(e.length) +
               " " + e.result.name() + pause(e) + payload(e.bytes);
    }
    return line;
}

std::string format_host_line(std::uint32_t address, int prefix)
{
    return "net host " + ipv4_text(address) + "/" + std::to_string(prefix);
}

std::string format_scanner_line(const NetScanner &n)
{
    return "net scanner " + ipv4_text(n.address) + payload(n.discovery_reply);
}

std::string format_usb_device_line(const UsbDevice &u)
{
    return "usb device " + u.device + " vendor=" + hex4(u.vendor) + " product=" + hex4(u.product) +
           " in=" + hex2(u.in_endpoint) + " out=" + hex2(u.out_endpoint) + " packet=" + std::to_string(u.packet_size);
}

std::string format_usb_text_line(const char *what, const std::string &device, const std::string &text)
{
    return std::string("usb ") + what + " " + device + (text.empty() ? "" : " " + escape_text(text));
}

std::string format_header(const Session &s)
{
    std::string out = "vksession " + std::to_string(kVersion) + "\n";
    for (const auto &c : s.comments)
        out += "# " + c + "\n";
    if (s.host_address)
        out += format_host_line(s.host_address, s.host_prefix) + "\n";
    for (const auto &n : s.scanners)
        out += format_scanner_line(n) + "\n";
    for (const auto &u : s.usb) {
        out += format_usb_device_line(u) + "\n";
        if (u.serial)
            out += format_usb_text_line("serial", u.device, *u.serial) + "\n";
        if (u.device_id)
            out += format_usb_text_line("device-id", u.device, *u.device_id) + "\n";
    }
    return out;
}

std::string format_end(std::size_t exchanges) { return "end " + std::to_string(exchanges) + "\n"; }

std::string format_session(const Session &s)
{
    std::string out = format_header(s);
    for (const auto &e : s.exchanges)
        out += format_exchange(e) + "\n";
    if (s.ending == Ending::End)
        out += format_end(s.exchanges.size());
    else if (s.ending == Ending::Died)
        out += "died " + s.signal + "\n";
    return out;
}

} // namespace vk::session
