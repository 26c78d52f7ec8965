// A simulated network scanner living in the scanner namespace: TCP servers
// on the scanner port (one listener per address) driven by a per-connection
// handler, and one UDP responder on that port answering for every address.
// Everything it sends and receives is recorded. All its threads stop and are
// joined by the destructor; every wait inside it ends when it stops.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Common/internal/scanner_wire.h"

namespace vk::netsim {

using vk::kScannerPort;

// What one TCP connection has seen so far.
struct ConnectionRecord {
    std::uint32_t local_ip = 0; // the scanner address that was connected to
    std::uint32_t peer_ip = 0;
    std::uint16_t peer_port = 0; // host byte order
    std::vector<std::uint8_t> received;
    std::size_t sent = 0;
    bool peer_closed = false; // the host closed or reset its side
    bool sending_ended = false; // the scanner sent its FIN or RST
    bool finished = false;    // the handler has returned and the socket is gone
};

// One received UDP datagram.
struct UdpDatagram {
    std::uint32_t src_ip = 0;
    std::uint16_t src_port = 0; // host byte order
    std::uint32_t dst_ip = 0;   // as addressed (may be a broadcast address)
    std::uint32_t local_ip = 0; // the scanner-side address it arrived at
    std::vector<std::uint8_t> bytes;
};

// One answer to a datagram.
struct UdpReply {
    std::vector<std::uint8_t> bytes;
    std::uint32_t from_ip = 0; // 0: the address that was asked (or, for a
                               // broadcast, the link's address)
    int delay_ms = 0;          // wait before sending (ends early on stop)
};

class SimScanner;

// The scanner's end of one accepted connection, handed to a TcpHandler on
// the connection's own thread. While reading is on (the default), every
// wait also takes in and records what the host sends.
class Connection {
public:
    std::uint32_t local_ip() const { return local_ip_; }
    int fd() const { return fd_; }

    // Sends all bytes; false when the host is gone or the scanner stops.
    bool send(const void *data, std::size_t len);
    bool send(std::string_view bytes) { return send(bytes.data(), bytes.size()); }
    // Waits ms milliseconds (earlier on stop).
    void pause(int ms);
    // Off: take nothing from the socket, so the host's sends back up.
    void set_reading(bool on) { reading_ = on; }
    // Takes in at most max bytes that have arrived (for a scanner that reads
    // slowly with reading off); the count taken.
    std::size_t take(std::size_t max);
    // Waits until this connection has received total bytes; false on time-out.
    bool wait_received(std::size_t total, int timeout_ms);
    // Takes in data until the host closes its side, the scanner stops, or
    // max_ms pass (-1: no limit but the stop).
    void idle(int max_ms = -1);
    // Ends the scanner's sending side (FIN); reading goes on.
    void close_write();
    // Closes with SO_LINGER 0: the host sees a reset.
    void reset();
    bool stopping() const;
    bool peer_closed() const;
    std::vector<std::uint8_t> received() const;

private:
    friend class SimScanner;
    Connection(SimScanner *owner, std::size_t index, int fd, std::uint32_t local_ip)
        : owner_(owner), index_(index), fd_(fd), local_ip_(local_ip) {}
    // One poll over the socket and the stop event, reading when asked.
    // Returns the poll events seen on the socket (0 on time-out or stop).
    short wait_once(short events, int timeout_ms);
    void take_in();
    void note_sending_ended();

    SimScanner *owner_;
    std::size_t index_;
    int fd_;
    std::uint32_t local_ip_;
    bool reading_ = true;
};

using TcpHandler = std::function<void(Connection &)>;
using UdpHandler = std::function<std::vector<UdpReply>(const UdpDatagram &)>;

struct ScannerConfig {
    // A TCP listener on the scanner port of each address. An address without one
    // refuses connects with a reset.
    std::vector<std::uint32_t> tcp_addresses = {};
    // Addresses whose SYNs to the scanner port are dropped (an nftables rule in
    // the scanner namespace): connects wait for their full time-out.
    std::vector<std::uint32_t> drop_syn_addresses = {};
    // Runs once per accepted connection on its own thread; the socket is
    // closed when it returns. Every Connection wait ends when the scanner
    // stops; a handler that loops must check stopping(), since the
    // destructor joins it. Default: idle() until the host closes.
    TcpHandler on_connection = {};
    // SO_RCVBUF of the listeners (inherited by connections); 0: default.
    int receive_buffer = 0;
    // The UDP responder: one wildcard socket on the scanner port.
    bool udp = false;
    // Answers to each datagram (recorded before the call). Default: none.
    UdpHandler on_datagram = {};
};

class SimScanner {
public:
    explicit SimScanner(ScannerConfig config);
    ~SimScanner();
    SimScanner(const SimScanner &) = delete;
    SimScanner &operator=(const SimScanner &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    std::vector<ConnectionRecord> connections() const;
    std::vector<UdpDatagram> datagrams() const;
    // Everything received over all connections to one address, in order.
    std::vector<std::uint8_t> received_by(std::uint32_t local_ip) const;

    bool wait_connections(std::size_t count, int timeout_ms) const;
    bool wait_received(std::size_t connection, std::size_t total, int timeout_ms) const;
    bool wait_finished(std::size_t connection, int timeout_ms) const;
    // Waits until the scanner has ended its sending side of the connection
    // (close_write or reset): its FIN or RST is on the way to the host.
    bool wait_sending_ended(std::size_t connection, int timeout_ms) const;
    bool wait_datagrams(std::size_t count, int timeout_ms) const;

private:
    friend class Connection;
    bool wait_until(const std::function<bool()> &pred, int timeout_ms) const;
    void accept_loop();
    void udp_loop();
    void serve(std::size_t index, int fd, std::uint32_t local_ip);
    bool stopping() const { return stop_.load(); }

    ScannerConfig config_;
    std::string error_;
    std::vector<int> listeners_;
    int udp_fd_ = -1;
    int stop_fd_ = -1;
    bool nft_table_ = false;
    std::atomic<bool> stop_{false};

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::unique_ptr<ConnectionRecord>> conns_;
    std::vector<UdpDatagram> datagrams_;
    std::vector<std::thread> conn_threads_;
    std::thread accept_thread_;
    std::thread udp_thread_;
};

// Ready-made behaviour.
enum class Then { Idle, CloseWrite, Close, Reset };
// Sends the chunks with pause_ms between them, then does what `then` says
// (Idle: until the host closes; CloseWrite: FIN, then idle).
TcpHandler send_chunks(std::vector<std::string> chunks, int pause_ms, Then then);
// Answers every datagram with the same bytes.
UdpHandler reply_with(std::vector<std::uint8_t> bytes, std::uint32_t from_ip = 0);
// An 80-byte status reply record (vk::make_status_reply): the given flag, HighErrorCode and
// model text, everything else zero.
std::vector<std::uint8_t> status_reply(std::uint8_t high_error, std::uint8_t flag = kReplyFlag,
                                       const char *model = "QM F410TKJv");
// Runs "nft -f -" with the script inside the namespace ns_fd.
bool run_nft(int ns_fd, const std::string &script, std::string *why);

} // namespace vk::netsim
