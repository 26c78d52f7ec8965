// The network side of an import: captured IPv4 packets of port 53550 made
// into session exchanges (datagrams, and every TCP connection with both
// directions reassembled), in the order the host saw them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "record/capture/packet_decode.h"
#include "record/session/session.h"
#include "record/capture/tcp_reassembly.h"

namespace vk::capture {

// Takes each exchange as it is made (a sink may take its bytes).
using ExchangeSink = std::function<void(session::Exchange)>;

struct NetImportOptions {
    std::uint32_t host = 0; // network byte order; 0: the first address that broadcasts or connects
    bool allow_gaps = false;
    // A first pass that only learns the header and finds the gaps: the
    // stream bytes are not gathered.
    bool survey = false;
};

// What an import took and left out, for its closing lines.
struct ImportCounts {
    std::uint64_t taken = 0;       // packets made into exchanges (or header facts)
    std::uint64_t other_ports = 0; // packets of other ports or protocols
    std::uint64_t other_hosts = 0; // port 53550 between other addresses, other USB devices
    std::uint64_t unplaced = 0;    // damaged packets, or ones of something that began before the capture
};

class NetImporter {
public:
    NetImporter(const NetImportOptions &options, ExchangeSink sink);
    ~NetImporter();

    // One decoded packet: its number in the capture (from 1) and time.
    void packet(std::uint64_t number, std::uint64_t time_ns, const IpPacket &p);
    // A packet that could not be decoded.
    void damaged(std::uint64_t number, const std::string &why);
    // The capture ended: what is still open is flushed; the last holes
    // are looked for.
    void finish();

    // A gap the options do not let pass: the import fails with it.
    bool failed() const { return !error_.empty(); }
    // After finish(): the capture ends in the middle of a connection (the
    // notes name each one), so the session is cut there.
    bool cut() const { return cut_; }
    // The addresses that broadcast to or connect to port 53550 while the
    // options named another host (at most kHostsNamed of them).
    static constexpr std::size_t kHostsNamed = 16;
    const std::vector<std::uint32_t> &other_hosts_seen() const { return other_hosts_seen_; }
    // The host broadcast or sent a request to port 53550, or connected to it.
    bool host_acted() const { return host_acted_; }
    const std::string &error() const { return error_; }
    const std::vector<std::string> &notes() const { return notes_; }
    const ImportCounts &counts() const { return counts_; }
    std::uint32_t host() const { return options_.host; }
    // Packets of port 53550 set aside because they came before the one
    // that named the host (none when the options named it).
    std::uint64_t before_host() const { return before_host_; }
    std::uint64_t connections() const { return static_cast<std::uint64_t>(next_connection_ - 1); }
    std::uint64_t datagrams() const { return datagrams_; }
    // The header facts: the host's address and every scanner heard, with
    // its answer to discovery.
    void fill_header(session::Session *s) const;

private:
    struct Connection;
    struct Socket {
        int channel = 0;
        std::uint32_t peer = 0;       // where the request went
        std::size_t size = 0;         // its size
        bool answered = false;
        bool broadcast = false;
        std::uint64_t mark_ns = 0;
    };
    bool is_request(const IpPacket &p) const;
    // A request to port 53550 or a connect to it: what a host does.
    bool acts_as_host(const IpPacket &p) const;
    bool is_broadcast(std::uint32_t address) const;
    void datagram(std::uint64_t time_ns, const IpPacket &p);
    using ConnectionKey = std::pair<std::uint16_t, std::uint32_t>; // the host's port, the scanner's address
    void tcp(std::uint64_t number, std::uint64_t time_ns, const IpPacket &p);
    // The host's SYN: a new connection on the port (ending an older one
    // there), or the same SYN again.
    void host_syn(std::uint64_t number, std::uint64_t time_ns, const IpPacket &p, ConnectionKey key);
    // The scanner's answer to the SYN: accepted or refused (anything else
    // before it is passed over).
    void connect_answer(Connection &c, std::uint64_t number, std::uint64_t time_ns, const IpPacket &p);
    void emit_connect_timeout(const Connection &c);
    // A segment of a connected connection: acknowledgement, reset, bytes, FIN.
    void stream_segment(Connection &c, std::uint64_t number, std::uint64_t time_ns, const IpPacket &p,
                        bool from_host);
    // In-order stream bytes into the connection's waiting exchange.
    void take_bytes(Connection &c, bool from_host, std::uint64_t time_ns, ByteSpan bytes);
    // The FIN of one direction is in order: the host's closes the
    // connection, the scanner's is its end of file.
    void stream_finished(Connection &c, bool from_host, std::uint64_t time_ns);
    void emit(session::Exchange e, const Connection *from);
    void flush(Connection &c);
    void close(Connection &c, session::Kind kind, std::uint64_t time_ns);
    bool hole(Connection &c, bool up);
    void infer_host_fin(Connection &c, std::uint64_t number, std::uint64_t time_ns);
    void check_inferred_fin(Connection &c, std::uint64_t number, const IpPacket &p);
    // "connection N (FROM to TO)", up: the host's direction.
    std::string connection_text(const Connection &c, bool up) const;
    std::string gap_text(const Connection &c, bool up, const TcpGap &gap) const;
    void scanner_heard(std::uint32_t address);
    void forget_ended();
    // A retransmission on c with other bytes than the copy kept, noted.
    void note_conflict(const Connection &c, bool up, TcpDirection &dir);
    // A host that broadcasts or connects, while the options named another.
    void other_host(const IpPacket &p);

    NetImportOptions options_;
    ExchangeSink sink_;
    std::string error_;
    std::vector<std::string> notes_;
    ImportCounts counts_;
    std::vector<session::NetScanner> scanners_;
    std::vector<Socket> sockets_;
    std::size_t waiting_ = 0;       // bytes behind holes, in all connections
    std::size_t recent_ = 0;        // delivered bytes kept for comparing, in all connections
    // By the host's port and the scanner's address.
    std::map<ConnectionKey, std::unique_ptr<Connection>> connections_;
    Connection *pending_ = nullptr; // the connection whose bytes wait to be written
    bool cut_ = false;
    bool host_acted_ = false;
    std::vector<std::uint32_t> other_hosts_seen_;
    std::uint64_t conflicts_noted_ = 0, conflicts_more_ = 0;
    int next_connection_ = 1;
    std::uint64_t datagrams_ = 0;
    std::uint64_t before_host_ = 0;
};

} // namespace vk::capture
