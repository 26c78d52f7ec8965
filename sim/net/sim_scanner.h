// A simulated network scanner living in the scanner namespace: TCP servers
// on the scanner port (one listener per address) driven by a per-connection
// handler, and one UDP responder on that port answering for every address.
// Everything it sends and receives is recorded. All its threads stop and are
// joined by the destructor; every wait inside it ends when it stops.
//
// The parts: the connection harness (sim_connection.h), the UDP
// responder's types (udp_responder.h), ready-made handlers
// (ready_handlers.h) and the nftables helper (nftables.h),
// all included here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/internal/scanner_wire.h"
#include "Common/internal/unique_fd.h"
#include "sim/net/nftables.h"
#include "sim/net/ready_handlers.h"
#include "sim/net/sim_connection.h"
#include "sim/net/udp_responder.h"

struct sockaddr_in;

namespace vk::netsim {

using vk::kScannerPort;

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
    // TCP_NODELAY on every connection: each send goes out at once, a small
    // one not held back until the host acknowledges the bytes before it.
    bool no_delay = false;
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
    // Connection harness (sim_connection.cpp); inside the scanner namespace.
    bool open_listeners();
    void accept_loop();
    void serve(std::size_t index, UniqueFd fd, std::uint32_t local_ip);
    // UDP responder (udp_responder.cpp); inside the scanner namespace.
    bool open_udp_responder();
    void udp_loop();
    // Sends the handler's answers to one datagram; false when the scanner
    // stopped during a reply's delay.
    bool answer(const UdpDatagram &datagram, const sockaddr_in &peer);
    bool stopping() const { return stop_.load(); }

    ScannerConfig config_;
    std::string error_;
    std::vector<UniqueFd> listeners_;
    UniqueFd udp_fd_;
    UniqueFd stop_fd_;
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

} // namespace vk::netsim
