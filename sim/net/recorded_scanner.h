// The recorded network scanners of a replay: the scanners at their
// recorded addresses in a private scanner namespace, joined to a private
// host namespace (this process's, inherited by the program) with the
// recorded host address. What each connection and datagram gets is the
// net script's to say (record/replay/net_script.h); this side moves the
// bytes, keeps the recorded pauses and measures what the program has read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Common/internal/unique_fd.h"
#include "record/replay/divergence_log.h"
#include "record/replay/net_script.h"
#include "record/replay/payloads_ahead.h"

namespace vk::netsim {

class Connection;
class SimScanner;
class Topology;
struct UdpDatagram;
struct UdpReply;

class RecordedScanners {
public:
    RecordedScanners(const session::Session &s, replay::PayloadInto payload, bool loose, replay::DivergenceLog &log);
    ~RecordedScanners();
    RecordedScanners(const RecordedScanners &) = delete;
    RecordedScanners &operator=(const RecordedScanners &) = delete;

    // After isolate_process(): the link and the scanners.
    bool start(std::string *error);
    std::string host_address() const;
    std::vector<std::string> scanner_addresses() const;

    // After the program has ended: lets the connections finish (briefly),
    // stops the scanners and reports the first recorded exchange nobody
    // played.
    void finish();
    // A cut session played to its last exchange: the scanners stopped
    // there, and the program was reset at that point.
    bool cut_reached() const { return script_.cut_reached(); }

private:
    class Player;

    void serve(Connection &c);
    std::vector<UdpReply> answer(const UdpDatagram &d);
    void diverge(session::Divergence d) { log_.report(std::move(d)); }
    bool stopped() const { return log_.any() || script_.cut_reached(); }
    // The scanner's bytes the program has read on c: those sent, less
    // those still on their way or waiting in the program's socket.
    std::size_t taken_by_program(Connection &c, std::size_t sent) const;

    // Before the script, which takes its payloads from it; its reader
    // starts with the scanners.
    replay::PayloadsAhead ahead_;
    replay::NetScript script_;
    replay::DivergenceLog &log_;
    std::unique_ptr<Topology> topology_;
    std::unique_ptr<SimScanner> scanner_;
    // The kernel's TCP table of the host namespace, opened there.
    UniqueFd tcp_table_;
};

} // namespace vk::netsim
