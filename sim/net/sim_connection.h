// The connection harness of the simulated network scanner: the scanner's
// end of one accepted TCP connection, what the connection has seen, and the
// handler type that drives it (sim_scanner.h runs them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "Common/internal/unique_fd.h"

namespace vk::netsim {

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

class SimScanner;

// The scanner's end of one accepted connection, handed to a TcpHandler on
// the connection's own thread. While reading is on (the default), every
// wait also takes in and records what the host sends.
class Connection {
public:
    std::uint32_t local_ip() const { return local_ip_; }
    int fd() const { return fd_.get(); }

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
    // The count of bytes received, without the copy received() makes.
    std::size_t received_size() const;

private:
    friend class SimScanner;
    Connection(SimScanner *owner, std::size_t index, UniqueFd fd, std::uint32_t local_ip)
        : owner_(owner), index_(index), fd_(std::move(fd)), local_ip_(local_ip) {}
    // One poll over the socket and the stop event, reading when asked.
    // Returns the poll events seen on the socket (0 on time-out or stop).
    short wait_once(short events, int timeout_ms);
    void take_in();
    void note_sending_ended();

    SimScanner *owner_;
    std::size_t index_;
    UniqueFd fd_;
    std::uint32_t local_ip_;
    bool reading_ = true;
};

using TcpHandler = std::function<void(Connection &)>;

} // namespace vk::netsim
