#include "record/capture/net_import.h"

#include <algorithm>
#include <cstring>

#include "Common/internal/scanner_wire.h"
#include "record/capture/capture_pause.h"

namespace vk::capture {
namespace {

using session::Exchange;
using session::Kind;

// A scanner's bytes gather into one exchange up to this size, as one
// receive of the host would take them.
constexpr std::size_t kChunkBytes = 64 * 1024;
// Connections kept at most before the ended ones are forgotten (their late
// packets then count as unplaced).
constexpr std::size_t kConnectionsKept = 1024;
// Sockets of the recent requests that a reply may answer.
constexpr std::size_t kRecentSockets = 16;
constexpr std::size_t kReplySize = 80; // the status reply, also the answer to discovery
// Connection and socket numbers a session holds at most (its reader's range).
constexpr int kChannelsMax = 1000000;
// Retransmissions with other bytes named one by one, at most; the rest are counted.
constexpr std::uint64_t kConflictsNamed = 10;


std::string endpoint(std::uint32_t address, std::uint16_t port)
{
    return session::ipv4_text(address) + ":" + std::to_string(port);
}

} // namespace

struct NetImporter::Connection {
    int channel = 0;
    std::uint32_t scanner = 0;
    std::uint16_t host_port = 0;
    std::uint32_t syn_seq = 0;
    bool connected = false; // the scanner answered the SYN
    bool over = false;      // closed, reset or refused: the rest is no concern
    bool eof = false;       // the scanner's FIN is written
    TcpDirection up, down;  // host to scanner, scanner to host
    std::uint64_t mark_ns = 0;
    Exchange chunk;         // bytes waiting to be written (empty: none)
    std::uint64_t last_packet = 0;
    std::size_t inferred_fin_note = 0; // the note of the host's FIN taken as seen
};

NetImporter::NetImporter(const NetImportOptions &options, ExchangeSink sink)
    : options_(options), sink_(std::move(sink))
{
}

NetImporter::~NetImporter() = default;

bool NetImporter::is_request(const IpPacket &p) const
{
    return p.protocol == kProtoUdp && p.dst_port == session::kScannerPort && p.payload.size() > vk::kFlagOffset &&
           std::memcmp(p.payload.data(), vk::kNetworkId, sizeof vk::kNetworkId) == 0 &&
           p.payload[vk::kFlagOffset] == vk::kRequestFlag;
}

bool NetImporter::is_broadcast(std::uint32_t address) const
{
    const auto *b = reinterpret_cast<const std::uint8_t *>(&address);
    return b[3] == 0xff;
}

void NetImporter::scanner_heard(std::uint32_t address)
{
    if (std::none_of(scanners_.begin(), scanners_.end(), [&](const auto &s) { return s.address == address; }))
        scanners_.push_back({address, {}});
}

void NetImporter::emit(Exchange e, const Connection *from)
{
    if (pending_ && pending_ != from)
        flush(*pending_);
    sink_(std::move(e));
}

void NetImporter::flush(Connection &c)
{
    if (pending_ == &c)
        pending_ = nullptr;
    if (c.chunk.bytes.empty())
        return;
    Exchange e = std::move(c.chunk);
    c.chunk = Exchange{};
    session::put_tcp_lines(std::move(e), [&](Exchange line) { emit(std::move(line), &c); });
}

void NetImporter::damaged(std::uint64_t number, const std::string &why)
{
    ++counts_.unplaced;
    if (notes_.size() < 20)
        notes_.push_back("packet " + std::to_string(number) + ": " + why);
}

void NetImporter::packet(std::uint64_t number, std::uint64_t time_ns, const IpPacket &p)
{
    if (failed())
        return;
    const bool ours = p.src_port == session::kScannerPort || p.dst_port == session::kScannerPort;
    if (!ours) {
        ++counts_.other_ports;
        return;
    }
    if (!options_.host) {
        // The host is the first address that broadcasts or connects.
        if (acts_as_host(p))
            options_.host = p.src;
        else {
            ++counts_.unplaced;
            ++before_host_;
            return;
        }
    }
    if (p.src != options_.host && p.dst != options_.host) {
        ++counts_.other_hosts;
        other_host(p);
        return;
    }
    host_acted_ = host_acted_ || (p.src == options_.host && acts_as_host(p));
    if (p.protocol == kProtoUdp)
        datagram(time_ns, p);
    else
        tcp(number, time_ns, p);
}

bool NetImporter::acts_as_host(const IpPacket &p) const
{
    return is_request(p) || (p.protocol == kProtoTcp && (p.flags & (kTcpSyn | kTcpAck)) == kTcpSyn &&
                             p.dst_port == session::kScannerPort);
}

void NetImporter::other_host(const IpPacket &p)
{
    if (!acts_as_host(p) || other_hosts_seen_.size() >= kHostsNamed ||
        std::find(other_hosts_seen_.begin(), other_hosts_seen_.end(), p.src) != other_hosts_seen_.end())
        return;
    other_hosts_seen_.push_back(p.src);
}

void NetImporter::datagram(std::uint64_t time_ns, const IpPacket &p)
{
    if (p.cut || p.payload.empty()) { // an empty datagram is nothing of the scanners' (and no session line)
        ++counts_.unplaced;
        return;
    }
    Exchange e;
    e.bytes.assign(p.payload.begin(), p.payload.end());
    if (p.src == options_.host && p.dst_port == session::kScannerPort) {
        // A new socket, unless this repeats an unanswered request (a probe's retries).
        const bool repeat = !sockets_.empty() && !sockets_.back().answered && sockets_.back().peer == p.dst &&
                            sockets_.back().size == p.payload.size();
        if (!repeat) {
            if (!sockets_.empty() && sockets_.back().channel >= kChannelsMax) {
                error_ = "the capture holds more requests than a session numbers (" + std::to_string(kChannelsMax) +
                         " sockets)";
                return;
            }
            Socket s;
            s.channel = sockets_.empty() ? 1 : sockets_.back().channel + 1;
            s.peer = p.dst;
            s.size = p.payload.size();
            s.broadcast = is_broadcast(p.dst);
            sockets_.push_back(s);
            if (sockets_.size() > kRecentSockets)
                sockets_.erase(sockets_.begin());
        }
        sockets_.back().mark_ns = time_ns;
        e.kind = Kind::UdpOut;
        e.channel = sockets_.back().channel;
        e.peer = p.dst;
        e.peer_port = p.dst_port;
    } else if (p.dst == options_.host && p.src_port == session::kScannerPort) {
        // The latest request that this sender may answer.
        auto it = std::find_if(sockets_.rbegin(), sockets_.rend(),
                               [&](const Socket &s) { return s.peer == p.src || s.broadcast; });
        if (it == sockets_.rend()) {
            ++counts_.unplaced;
            return;
        }
        scanner_heard(p.src);
        if (it->broadcast && p.payload.size() == kReplySize) {
            auto s =
                std::find_if(scanners_.begin(), scanners_.end(), [&](const auto &x) { return x.address == p.src; });
            if (s->discovery_reply.empty())
                s->discovery_reply = e.bytes;
        }
        it->answered = true;
        e.kind = Kind::UdpIn;
        e.channel = it->channel;
        e.peer = p.src;
        e.peer_port = p.src_port;
        if ((e.pause_ms = pause_ms(time_ns, it->mark_ns)) > 0)
            it->mark_ns = time_ns;
    } else {
        ++counts_.other_ports; // the host's own port 53550 to another port
        return;
    }
    ++counts_.taken;
    ++datagrams_;
    emit(std::move(e), nullptr);
}

void NetImporter::tcp(std::uint64_t number, std::uint64_t time_ns, const IpPacket &p)
{
    const bool from_host = p.src == options_.host;
    if (from_host ? p.dst_port != session::kScannerPort : p.src_port != session::kScannerPort) {
        ++counts_.other_ports; // the host's own port 53550, say
        return;
    }
    const std::uint32_t scanner = from_host ? p.dst : p.src;
    const std::uint16_t host_port = from_host ? p.src_port : p.dst_port;
    const auto key = std::make_pair(host_port, scanner);
    const bool syn = (p.flags & kTcpSyn) != 0, ack = (p.flags & kTcpAck) != 0;
    if (from_host && syn && !ack) {
        host_syn(number, time_ns, p, key);
        return;
    }
    const auto it = connections_.find(key);
    if (it == connections_.end()) {
        ++counts_.unplaced; // a connection that began before the capture
        return;
    }
    Connection &c = *it->second;
    ++counts_.taken;
    c.last_packet = number;
    if (c.over) {
        if (from_host)
            check_inferred_fin(c, number, p);
        return;
    }
    if (!c.connected) {
        if (!from_host)
            connect_answer(c, number, time_ns, p);
        return;
    }
    if (syn)
        return; // the SYN-ACK again
    stream_segment(c, number, time_ns, p, from_host);
}

void NetImporter::host_syn(std::uint64_t number, std::uint64_t time_ns, const IpPacket &p, ConnectionKey key)
{
    auto it = connections_.find(key);
    if (it != connections_.end() && it->second->syn_seq == p.seq) {
        ++counts_.taken; // the SYN again
        return;
    }
    if (it != connections_.end()) {
        // The port again, for a new connection: the old one ends here.
        Connection &old = *it->second;
        if (!old.over && old.connected && (hole(old, true) || hole(old, false)))
            return;
        flush(old);
        if (!old.connected && !old.over)
            emit_connect_timeout(old);
        connections_.erase(it);
    }
    if (connections_.size() >= kConnectionsKept)
        forget_ended();
    if (next_connection_ > kChannelsMax) {
        error_ = "the capture holds more connections than a session numbers (" + std::to_string(kChannelsMax) + ")";
        return;
    }
    auto c = std::make_unique<Connection>();
    c->up.share_count(&waiting_, &recent_);
    c->down.share_count(&waiting_, &recent_);
    c->last_packet = number;
    c->channel = next_connection_++;
    c->scanner = key.second;
    c->host_port = key.first;
    c->syn_seq = p.seq;
    c->up.start(p.seq, number);
    c->mark_ns = time_ns;
    connections_.emplace(key, std::move(c));
    ++counts_.taken;
}

void NetImporter::emit_connect_timeout(const Connection &c)
{
    Exchange e;
    e.kind = Kind::TcpConnect;
    e.channel = c.channel;
    e.peer = c.scanner;
    e.result = session::Result::Timeout;
    emit(std::move(e), nullptr);
}

void NetImporter::connect_answer(Connection &c, std::uint64_t number, std::uint64_t time_ns, const IpPacket &p)
{
    Exchange e;
    e.kind = Kind::TcpConnect;
    e.channel = c.channel;
    e.peer = c.scanner;
    if ((p.flags & kTcpSyn) && (p.flags & kTcpAck)) {
        c.connected = true;
        c.down.start(p.seq, number);
        scanner_heard(c.scanner);
        e.result = session::Result::Ok;
    } else if (p.flags & kTcpRst) {
        c.over = true;
        e.result = session::Result::parse("ECONNREFUSED");
    } else {
        return;
    }
    c.mark_ns = time_ns;
    emit(std::move(e), nullptr);
}

void NetImporter::stream_segment(Connection &c, std::uint64_t number, std::uint64_t time_ns, const IpPacket &p,
                                 bool from_host)
{
    TcpDirection &dir = from_host ? c.up : c.down;
    TcpDirection &other = from_host ? c.down : c.up;
    if (p.flags & kTcpAck)
        other.acknowledged(p.ack);
    if (!from_host && c.up.fin_unseen_but_acknowledged()) {
        infer_host_fin(c, number, time_ns);
        return;
    }
    if (p.flags & kTcpRst) {
        if (hole(c, false) || hole(c, true))
            return;
        close(c, from_host ? Kind::TcpClose : Kind::TcpReset, time_ns);
        return;
    }
    if (p.cut && notes_.size() < 20)
        notes_.push_back("packet " + std::to_string(number) + ": a segment cut short by the capture's snap length");
    const ByteSpan payload = p.cut ? ByteSpan() : p.payload;
    const bool fin = (p.flags & kTcpFin) != 0 && !p.cut;
    auto deliver = [&](ByteSpan bytes, std::uint64_t) { take_bytes(c, from_host, time_ns, bytes); };
    auto gap = dir.segment(p.seq, payload, fin, number, deliver);
    note_conflict(c, from_host, dir);
    if (gap && hole(c, from_host))
        return;
    if (dir.finished())
        stream_finished(c, from_host, time_ns);
}

void NetImporter::take_bytes(Connection &c, bool from_host, std::uint64_t time_ns, ByteSpan bytes)
{
    if (options_.survey)
        return;
    const Kind kind = from_host ? Kind::TcpOut : Kind::TcpIn;
    if (!c.chunk.bytes.empty() && c.chunk.kind != kind)
        flush(c);
    if (from_host)
        c.mark_ns = time_ns;
    else if (!c.chunk.bytes.empty() && (pause_ms(time_ns, c.mark_ns) > 0 || c.chunk.bytes.size() >= kChunkBytes))
        flush(c);
    if (c.chunk.bytes.empty()) {
        if (pending_ && pending_ != &c)
            flush(*pending_);
        c.chunk.kind = kind;
        c.chunk.channel = c.channel;
        if (!from_host)
            c.chunk.bytes.reserve(kChunkBytes + bytes.size()); // the scanner's bytes come in bulk
        if (!from_host && (c.chunk.pause_ms = pause_ms(time_ns, c.mark_ns)) > 0)
            c.mark_ns = time_ns;
    }
    c.chunk.bytes.insert(c.chunk.bytes.end(), bytes.begin(), bytes.end());
    pending_ = &c;
}

void NetImporter::stream_finished(Connection &c, bool from_host, std::uint64_t time_ns)
{
    if (from_host) {
        // What the scanner sent before stays behind no hole.
        if (hole(c, false))
            return;
        close(c, Kind::TcpClose, time_ns);
    } else if (!c.eof) {
        flush(c);
        Exchange e;
        e.kind = Kind::TcpEof;
        e.channel = c.channel;
        e.pause_ms = pause_ms(time_ns, c.mark_ns);
        c.mark_ns = time_ns;
        c.eof = true;
        emit(std::move(e), nullptr);
    }
}

// The host's FIN is missing, its sequence number acknowledged by the
// scanner (packet number): the connection closes here, as at the FIN.
void NetImporter::infer_host_fin(Connection &c, std::uint64_t number, std::uint64_t time_ns)
{
    if (hole(c, false))
        return;
    c.up.infer_fin();
    c.inferred_fin_note = notes_.size();
    notes_.push_back(connection_text(c, true) + ": the host's FIN is not in the capture; the close is taken at packet " +
                     std::to_string(number) + ", where the scanner acknowledged it");
    close(c, Kind::TcpClose, time_ns);
}

// A host segment after a FIN taken as seen: bytes at or beyond its sequence
// number make it a missing byte after all.
void NetImporter::check_inferred_fin(Connection &c, std::uint64_t number, const IpPacket &p)
{
    const auto gap = c.up.refuted_fin(p.seq, p.payload.size(), (p.flags & kTcpFin) != 0, number);
    if (!gap)
        return;
    const std::string text = gap_text(c, true, *gap);
    if (!options_.allow_gaps) {
        error_ = text;
        return;
    }
    // In place of the note of the FIN taken as seen.
    notes_.at(c.inferred_fin_note) = text + " (left out: --allow-gaps, and what the host sent after it: the "
                                            "connection was taken as closed there)";
}

void NetImporter::note_conflict(const Connection &c, bool up, TcpDirection &dir)
{
    std::uint64_t count = 0;
    const auto k = dir.take_conflict(&count);
    if (!k)
        return;
    if (conflicts_noted_ >= kConflictsNamed) {
        conflicts_more_ += count;
        return;
    }
    ++conflicts_noted_;
    conflicts_more_ += count - 1;
    notes_.push_back(connection_text(c, up) + ": packet " + std::to_string(k->other_packet) +
                     " retransmits sequence numbers " + std::to_string(k->from) + " to " + std::to_string(k->to - 1) +
                     " with other bytes than packet " + std::to_string(k->kept_packet) + "; the first copy (packet " +
                     std::to_string(k->kept_packet) + ") is kept");
}

std::string NetImporter::connection_text(const Connection &c, bool up) const
{
    const std::uint16_t host_port = c.host_port;
    const std::string from = up ? endpoint(options_.host, host_port) : endpoint(c.scanner, session::kScannerPort);
    const std::string to = up ? endpoint(c.scanner, session::kScannerPort) : endpoint(options_.host, host_port);
    return "connection " + std::to_string(c.channel) + " (" + from + " to " + to + ")";
}

std::string NetImporter::gap_text(const Connection &c, bool up, const TcpGap &gap) const
{
    std::string text = connection_text(c, up) + ": bytes with sequence numbers " + std::to_string(gap.from) + " to " +
                       std::to_string(gap.to - 1) + " are missing from the capture, after packet " +
                       std::to_string(gap.after_packet);
    text += gap.before_packet ? " and before packet " + std::to_string(gap.before_packet) : "";
    return text;
}

bool NetImporter::hole(Connection &c, bool up)
{
    TcpDirection &dir = up ? c.up : c.down;
    for (int skips = 0; skips < 1000000; ++skips) {
        const auto gap = dir.open_hole();
        if (!gap)
            return false;
        const std::string text = gap_text(c, up, *gap);
        if (!options_.allow_gaps) {
            error_ = text;
            return true;
        }
        notes_.push_back(text + " (left out: --allow-gaps)");
        auto deliver = [&](ByteSpan bytes, std::uint64_t) {
            if (options_.survey)
                return;
            const Kind kind = up ? Kind::TcpOut : Kind::TcpIn;
            if (!c.chunk.bytes.empty() && c.chunk.kind != kind)
                flush(c);
            if (pending_ && pending_ != &c)
                flush(*pending_);
            c.chunk.kind = kind;
            c.chunk.channel = c.channel;
            c.chunk.bytes.insert(c.chunk.bytes.end(), bytes.begin(), bytes.end());
            pending_ = &c;
        };
        dir.skip(deliver);
    }
    return false;
}

void NetImporter::close(Connection &c, Kind kind, std::uint64_t time_ns)
{
    flush(c);
    Exchange e;
    e.kind = kind;
    e.channel = c.channel;
    if (kind == Kind::TcpReset)
        e.pause_ms = pause_ms(time_ns, c.mark_ns);
    c.over = true;
    c.chunk = Exchange{};
    emit(std::move(e), nullptr);
}

void NetImporter::forget_ended()
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second->over && pending_ != it->second.get())
            it = connections_.erase(it);
        else
            ++it;
    }
}

void NetImporter::finish()
{
    if (failed())
        return;
    for (auto &[key, c] : connections_) {
        if (c->over)
            continue;
        if (!c->connected) {
            flush(*c);
            emit_connect_timeout(*c);
            continue;
        }
        if (hole(*c, true) || hole(*c, false))
            return;
        flush(*c);
        // Neither closed nor reset: the capture ends in its middle.
        cut_ = true;
        notes_.push_back(connection_text(*c, true) + " is open where the capture ends, after " +
                         std::to_string(c->down.delivered()) + " bytes from the scanner; its last packet is " +
                         std::to_string(c->last_packet) + ": the session is cut there");
    }
    if (conflicts_more_)
        notes_.push_back(std::to_string(conflicts_more_) + " more retransmitted segment" +
                         (conflicts_more_ == 1 ? "" : "s") + " with other bytes than the first copy (the first kept)");
}

void NetImporter::fill_header(session::Session *s) const
{
    s->host_address = options_.host;
    s->host_prefix = 24;
    s->scanners = scanners_;
}

} // namespace vk::capture
