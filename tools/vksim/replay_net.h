// `vksim replay`, network side: the recorded scanners at their recorded
// addresses in a private scanner namespace, joined to a private host
// namespace (this process's, inherited by COMMAND) with the recorded host
// address. Each TCP connection plays one recorded connection: it waits for
// the bytes the host wrote then and answers with the bytes the scanner sent
// then (strict: with the recorded pauses and chunks). UDP requests get the
// recorded answers of their kind (discovery, status, probe).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/unique_fd.h"
#include "tools/vksim/divergence_log.h"
#include "record/session.h"
#include "record/session_file.h"

namespace vk::netsim {
class Connection;
class SimScanner;
class Topology;
struct UdpDatagram;
struct UdpReply;
}

namespace vk::vksim {

class NetReplay {
public:
    NetReplay(const vk::session::SessionFile &file, bool loose, DivergenceLog &log);
    ~NetReplay();
    NetReplay(const NetReplay &) = delete;
    NetReplay &operator=(const NetReplay &) = delete;

    // After vk::netsim::isolate_process(): the link and the scanners.
    bool start(std::string *error);
    std::string host_address() const;
    std::vector<std::string> scanner_addresses() const;

    // After COMMAND has ended: lets the connections finish (briefly), stops
    // the scanners and reports the first recorded exchange nobody played.
    void finish();
    // A cut session played to its last exchange: the scanners stopped
    // there, and the program was reset at that point.
    bool cut_reached() const { return cut_reached_.load(); }

private:
    struct Channel {
        int number = 0;                 // connection number in the session
        std::uint32_t address = 0;
        std::vector<std::size_t> steps; // indexes into the session's exchanges
        std::size_t next = 0;           // first step not played
        bool taken = false, done = false;
        bool played = false;            // every step played (a cut session's end may follow)
    };

    // The scanner's bytes of one connection so far, by exchange.
    struct Streamed {
        const vk::session::Exchange *exchange;
        std::size_t start, size; // in the connection's stream
    };

    void serve(vk::netsim::Connection &c);
    void play(vk::netsim::Connection &c, Channel &ch);
    // The scanner's bytes the program has read on c: those sent, less
    // those still on their way or waiting in the program's socket.
    std::size_t taken_by_program(vk::netsim::Connection &c, std::size_t sent) const;
    // When the program had not read all that was sent on c (it had taken
    // `taken` bytes): reports that it stopped there and wrote `written`
    // (true). `next` is the exchange the scanner was about to play.
    bool report_stop(vk::netsim::Connection &c, const std::vector<Streamed> &streamed, std::size_t taken,
                     const vk::session::Exchange &next, const vk::session::Bytes &written);
    std::vector<vk::netsim::UdpReply> answer(const vk::netsim::UdpDatagram &d);
    void diverge(const vk::session::Exchange *e, std::string what, const vk::session::Bytes *expected = nullptr,
                 const vk::session::Bytes *actual = nullptr);
    bool stopped() const { return stopped_.load(); }

    const vk::session::SessionFile &file_;
    const vk::session::Session &session_;
    const bool loose_;
    DivergenceLog &log_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> cut_reached_{false};
    // The exchange whose recorded pause a connection is waiting out (the
    // scanner's silence, when the program's idle reads ask for the status).
    std::atomic<const vk::session::Exchange *> pausing_{nullptr};

    std::mutex mu_;
    std::vector<Channel> channels_;
    // Answers to unicast requests: (address, request length) -> the replies
    // to each recorded request, with that request.
    struct Answered {
        const vk::session::Exchange *request;
        std::vector<const vk::session::Exchange *> replies;
    };
    std::map<std::pair<std::uint32_t, std::size_t>, std::vector<Answered>> unicast_;
    std::map<std::pair<std::uint32_t, std::size_t>, std::size_t> asked_;

    std::unique_ptr<vk::netsim::Topology> topology_;
    std::unique_ptr<vk::netsim::SimScanner> scanner_;
    std::uint32_t host_ = 0;
    // The kernel's TCP table of the host namespace, opened there.
    vk::UniqueFd tcp_table_;
    int prefix_ = 24;
};

} // namespace vk::vksim
