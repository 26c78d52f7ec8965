/*
 * Tallies exchanges and prints the tally as labelled lines. count_exchange() adds one exchange to
 * a running summary, so it serves both summarize(), which loops over a session in memory, and a
 * caller that gets exchanges one by one. format_summary() never looks at s.exchanges: its figures
 * come from the summary and the rest from the session's other fields, so the two must describe the
 * same session.
 */
#include "record/session/session_summary.h"

#include <cstdio>

namespace vk::session {
namespace {

// payload_size is nonzero when the payload was left in the file and bytes does not hold it; at 0
// the size of bytes counts.
std::size_t size_of(const Exchange &e) { return e.payload_size ? e.payload_size : e.bytes.size(); }

// Only 1 takes the singular: "0 bytes", "1 byte", "2 bytes".
std::string plural(std::uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

SessionSummary summarize(const Session &s)
{
    SessionSummary sum;
    for (const Exchange &e : s.exchanges)
        count_exchange(e, &sum);
    return sum;
}

// Adds to *out without clearing it, so a new count needs a fresh summary.
void count_exchange(const Exchange &e, SessionSummary *out)
{
    SessionSummary &sum = *out;
    ++sum.exchanges;
    ++sum.kinds[kind_name(e.kind)];
    sum.pauses_ms += e.pause_ms;
    const std::uint64_t n = size_of(e);
    // Stays null for kinds that add nothing to either direction, or that add their bytes inside
    // the switch.
    DirectionTotals *side = nullptr;
    switch (e.kind) {
    case Kind::UdpOut:
    case Kind::TcpOut:
        side = &sum.to_scanner;
        break;
    case Kind::UsbBulkOut:
        // What the device took of the host's buffer.
        sum.to_scanner.exchanges += 1;
        sum.to_scanner.bytes += static_cast<std::uint64_t>(e.count);
        // side is still null, so the code after the switch does not count this exchange a second
        // time.
        break;
    case Kind::UdpIn:
    case Kind::TcpIn:
    case Kind::UsbBulkIn:
        side = &sum.to_host;
        break;
    case Kind::UsbControl:
        // Bit 7 of a USB request type gives the direction: 0xc0 is device to host, 0x40 host to
        // device.
        side = (e.request_type & 0x80) ? &sum.to_host : &sum.to_scanner;
        break;
    default:
        break;
    }
    if (side) {
        side->exchanges += 1;
        side->bytes += n;
    }
    if (e.kind == Kind::TcpConnect)
        ++sum.connections;
    // Datagrams are counted here on top of their direction's totals, so the figures overlap and
    // must not be added up.
    if (e.kind == Kind::UdpOut || e.kind == Kind::UdpIn)
        ++sum.datagrams;
}

std::string format_summary(const Session &s, const SessionSummary &sum, const std::string &file_line)
{
    std::string out = file_line + "\n";
    // rfind at position 0 is a prefix test. The prefix has 15 characters, the number substr()
    // skips below; change both together.
    for (const auto &c : s.comments)
        if (c.rfind("recorded from: ", 0) == 0)
            out += "command:     " + c.substr(15) + "\n";
    std::string transports;
    // A host address of 0 means none was recorded. A session with both transports reads "network,
    // USB".
    if (!s.scanners.empty() || s.host_address)
        transports = "network";
    if (!s.usb.empty())
        transports += transports.empty() ? "USB" : ", USB";
    out += "transports:  " + (transports.empty() ? std::string("none") : transports) + "\n";
    if (s.host_address)
        out += "host:        " + ipv4_text(s.host_address) + "/" + std::to_string(s.host_prefix) + "\n";
    for (const auto &n : s.scanners)
        out += "scanner:     " + ipv4_text(n.address) +
               (n.discovery_reply.empty() ? " (no discovery reply)"
                                          : " (discovery reply of " + plural(n.discovery_reply.size(), "byte", "bytes") + ")") +
               "\n";
    for (const auto &u : s.usb) {
        char ids[96];
        std::snprintf(ids, sizeof ids, "vendor %04x product %04x, endpoints %02x/%02x, packet %d", u.vendor,
                      u.product, u.in_endpoint, u.out_endpoint, u.packet_size);
        // serial is optional and is dereferenced only when set; without one the text is left out.
        out += "scanner:     usb " + u.device + " (" + ids + (u.serial ? ", serial " + *u.serial : "") + ")\n";
    }
    std::string kinds;
    // The map is sorted by name, so the order does not depend on which kind came first in the
    // session.
    for (const auto &[name, n] : sum.kinds)
        kinds += (kinds.empty() ? "" : ", ") + name + " " + std::to_string(n);
    out += "exchanges:   " + std::to_string(sum.exchanges) + (kinds.empty() ? "" : " (" + kinds + ")") + "\n";
    out += "to scanner:  " + plural(sum.to_scanner.exchanges, "exchange", "exchanges") + ", " +
           plural(sum.to_scanner.bytes, "byte", "bytes") + "\n";
    out += "to host:     " + plural(sum.to_host.exchanges, "exchange", "exchanges") + ", " +
           plural(sum.to_host.bytes, "byte", "bytes") + "\n";
    char pause[64];
    // 1234 ms prints as "1.234 s".
    std::snprintf(pause, sizeof pause, "%.3f s", static_cast<double>(sum.pauses_ms) / 1000.0);
    out += std::string("duration:    at least ") + pause +
           " (the scanners' recorded pauses; shorter silences are not written)\n";
    // The endings quote the summary's count as the session's length, so the summary has to cover
    // every exchange.
    std::string end;
    switch (s.ending) {
    case Ending::End:
        end = "the recorded program exited ('end " + std::to_string(sum.exchanges) + "')";
        break;
    case Ending::Died:
        end = "the recorded program died of " + s.signal;
        break;
    case Ending::Cut:
        end = "cut short after exchange " + std::to_string(sum.exchanges) +
              " (no 'end' line: the program was killed, or the copy is incomplete)";
        break;
    }
    out += "ended:       " + end + "\n";
    return out;
}

} // namespace vk::session
