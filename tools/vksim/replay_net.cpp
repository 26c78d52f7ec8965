/*
 * Plays the scanner side of a recorded session over real sockets and checks the program against
 * it. The constructor sorts the recorded exchanges into TCP channels and unicast UDP answers,
 * start() builds the link and hands serve() and answer() to the simulated scanner, and finish()
 * reports what was left unplayed. serve() claims a channel for a new connection and play() walks
 * its steps, comparing what the program writes and sending what the scanner sent. A departure goes
 * through diverge(), which sets stopped_, the flag the other loops watch. mu_ covers claiming
 * channels, their played and done marks, and the UDP counters.
 */
#include "tools/vksim/replay_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Common/clock.h"
#include "sim/net/netsim/sim_scanner.h"
#include "sim/net/netsim/topology.h"
#include "tools/vksim/tcp_queue_table.h"

namespace vk::vksim {
namespace {

using vk::session::Bytes;
using vk::session::Exchange;
using vk::session::Kind;

// Waiting in slices lets the loops in play() look at stopped() and c.stopping() again about ten
// times a second, instead of hanging on a silent program.
constexpr int kSliceMs = 100;          // of every wait for the host
constexpr int kDiffWaitMs = 200;       // for the rest of a write that went wrong
constexpr std::uint64_t kFinishMs = 1500; // for connections to end after COMMAND
constexpr std::size_t kLooseJoinBytes = 1 << 20; // loose: the most sent in one go
// The scanner's bytes go out in pieces of at most this size, so that a
// program that writes while they flow is seen at once.
constexpr std::size_t kPieceBytes = 64 * 1024;

std::string conn_text(const Exchange &e) { return "connection " + std::to_string(e.channel); }

bool is_request(const Bytes &b)
{
    return vk::is_status_request(b.data(), b.size());
}

// A recorded reply that echoed its request's time stamp echoes the new one.
Bytes echoed(const Bytes &reply, const Bytes &recorded_request, const std::vector<std::uint8_t> &request)
{
    Bytes out = reply;
    constexpr std::size_t at = vk::kTimestampOffset, end = vk::kTimestampOffset + 4;
    // The three length tests come first so that the comparison and the copy stay inside their
    // buffers. If the recorded request and reply both hold 01 02 03 04 at the stamp and the new
    // request holds 0a 0b 0c 0d, the reply goes out with 0a 0b 0c 0d; a reply with any other
    // stamp, or one too short, goes out as recorded.
    if (out.size() >= end && recorded_request.size() >= end && request.size() >= end &&
        std::equal(out.begin() + at, out.begin() + end, recorded_request.begin() + at))
        std::copy(request.begin() + at, request.begin() + end, out.begin() + at);
    return out;
}

} // namespace

NetReplay::NetReplay(const vk::session::SessionFile &file, bool loose, DivergenceLog &log)
    : file_(file), session_(file.session()), loose_(loose), log_(log)
{
    const vk::session::Session &session = session_;
    // Holds indexes into channels_, not pointers, because push_back may move the elements while
    // the loop runs. A later connect with the same number takes over the entry, so later steps go
    // to the newer channel.
    std::map<int, std::size_t> by_number;
    std::map<int, std::pair<std::uint32_t, std::size_t>> socket_key;
    for (std::size_t i = 0; i < session.exchanges.size(); ++i) {
        const Exchange &e = session.exchanges[i];
        if (e.kind == Kind::TcpConnect) {
            // A failed connect gets no channel, as there is nothing to play on it. Its result
            // still counts in start(), which decides from it how the address treats connects.
            if (e.result != "ok")
                continue;
            Channel ch;
            ch.number = e.channel;
            ch.address = e.peer;
            by_number[e.channel] = channels_.size();
            channels_.push_back(ch);
        } else if (e.kind >= Kind::TcpOut && e.kind <= Kind::TcpClose) {
            // The range test above depends on the order of the Kind enumerators: a new step kind
            // has to lie between TcpOut and TcpClose to reach play(). Steps whose number has no
            // channel are dropped.
            const auto it = by_number.find(e.channel);
            if (it != by_number.end())
                channels_[it->second].steps.push_back(i);
        } else if (e.kind == Kind::UdpOut) {
            const bool unicast = std::any_of(session.scanners.begin(), session.scanners.end(),
                                             [&](const auto &s) { return s.address == e.peer; });
            if (unicast) {
                // answer() looks requests up by the length of the datagram it gets, so the key
                // must hold the full recorded length; a nonzero payload_size wins over the size of
                // the inline bytes. Two 20-byte requests to one address share a key and stay in
                // recorded order.
                const auto key = std::make_pair(e.peer, e.payload_size ? e.payload_size : e.bytes.size());
                // Keeps a pointer into session_.exchanges, as the replies do, so the session must
                // outlive this object and its exchanges must not be moved.
                unicast_[key].push_back({&e, {}});
                socket_key[e.channel] = key;
            } else {
                // Replies that follow a broadcast on this socket must not be added to an earlier
                // unicast request; answer() takes discovery replies from the scanner entries
                // instead.
                socket_key.erase(e.channel);
            }
        } else if (e.kind == Kind::UdpIn) {
            const auto it = socket_key.find(e.channel);
            // A reply counts only if it comes from the address last asked on that socket. back()
            // has an element here, because a key enters socket_key only after a request was pushed
            // under it.
            if (it != socket_key.end() && e.peer == it->second.first)
                unicast_[it->second].back().replies.push_back(&e);
        }
    }
    host_ = session.host_address;
    prefix_ = session.host_prefix;
    if (!host_ && !session.scanners.empty()) {
        // Not recorded: an address of the first scanner's /24 that no scanner has.
        prefix_ = 24;
        // The address is converted to host order so that the mask and the last byte can be worked
        // on as numbers, then back for the comparison. With scanners ending in 1 and 2, the host
        // gets 3. The loop runs from 1 to 254, leaving out the network and broadcast addresses; if
        // all are taken, host_ stays 0.
        const std::uint32_t base = ntohl(session.scanners.front().address) & 0xffffff00u;
        for (std::uint32_t last = 1; last < 255 && !host_; ++last) {
            const std::uint32_t a = htonl(base | last);
            if (std::none_of(session.scanners.begin(), session.scanners.end(),
                             [&](const auto &s) { return s.address == a; }))
                host_ = a;
        }
    }
}

NetReplay::~NetReplay()
{
    // Done explicitly while the members that the callbacks use still exist: tcp_table_ is declared
    // after scanner_, so the implicit order would close it first. The topology goes after the
    // scanner that runs on it.
    scanner_.reset();
    topology_.reset();
}

std::string NetReplay::host_address() const { return vk::session::ipv4_text(host_); }

std::vector<std::string> NetReplay::scanner_addresses() const
{
    std::vector<std::string> out;
    for (const auto &s : session_.scanners)
        out.push_back(vk::session::ipv4_text(s.address));
    return out;
}

// Stops at the first step that fails, fills *error (which must not be null) and returns false;
// what was built by then stays until the destructor. The link and the addresses have to exist
// before the scanner is started on them.
bool NetReplay::start(std::string *error)
{
    // Opened here, on the main thread: the table of this (the host's) namespace.
    tcp_table_ = vk::UniqueFd(::open("/proc/self/net/tcp", O_RDONLY | O_CLOEXEC));
    topology_ = std::make_unique<vk::netsim::Topology>();
    const auto cidr = [&](std::uint32_t a) { return vk::session::ipv4_text(a) + "/" + std::to_string(prefix_); };
    // The order of the tests matters: front() is reached only once the list is known not to be
    // empty. The first scanner's address makes the link and the loop below adds the others to the
    // same end, hence its start at 1.
    if (!topology_->ok() || session_.scanners.empty() ||
        !topology_->add_link(vk::netsim::Topology::kHostLink, vk::netsim::Topology::kScannerLink, cidr(host_),
                             cidr(session_.scanners.front().address))) {
        *error = "cannot make the simulated network: " +
                 (session_.scanners.empty() ? std::string("the session names no scanner") : topology_->error());
        return false;
    }
    for (std::size_t i = 1; i < session_.scanners.size(); ++i)
        if (!topology_->add_address(vk::netsim::Side::Scanner, vk::netsim::Topology::kScannerLink,
                                    cidr(session_.scanners[i].address))) {
            *error = "cannot add the scanner addresses: " + topology_->error();
            return false;
        }
    vk::netsim::ScannerConfig config;
    for (const auto &s : session_.scanners) {
        // One successful connect outweighs any number of timeouts: a scanner recorded with a
        // timeout and later an ok accepts connections. An address with neither result goes in
        // neither list.
        bool ok = false, timed_out = false;
        for (const auto &e : session_.exchanges)
            if (e.kind == Kind::TcpConnect && e.peer == s.address) {
                ok = ok || e.result == "ok";
                timed_out = timed_out || e.result == "timeout" || e.result == "ETIMEDOUT";
            }
        // A scanner that never took a connection refuses it, or lets it time out.
        if (ok)
            config.tcp_addresses.push_back(s.address);
        else if (timed_out)
            config.drop_syn_addresses.push_back(s.address);
    }
    // Both callbacks hold a bare this, so the object must stay where it is and outlive scanner_.
    // The deleted copy operations also rule out a move.
    config.on_connection = [this](vk::netsim::Connection &c) { serve(c); };
    config.udp = true;
    config.on_datagram = [this](const vk::netsim::UdpDatagram &d) { return answer(d); };
    scanner_ = std::make_unique<vk::netsim::SimScanner>(std::move(config));
    if (!scanner_->ok()) {
        *error = "cannot start the recorded scanners: " + scanner_->error();
        return false;
    }
    return true;
}

// e must be null or point into session_.exchanges, since its number comes from pointer
// subtraction: the fourth element gives 3 + 1 = 4. Bytes are attached only when both sides are
// given, so an empty Bytes means "nothing was there" while null means "no comparison". answer()
// and finish() call this with mu_ held, so it must not take that lock. stopped_ is set last, so
// whoever sees it set by this call finds the report already made.
void NetReplay::diverge(const Exchange *e, std::string what, const Bytes *expected, const Bytes *actual)
{
    vk::session::Divergence d;
    if (e) {
        d.exchange = static_cast<int>(e - session_.exchanges.data()) + 1;
        d.line = e->line;
    }
    d.what = std::move(what);
    if (expected && actual) {
        d.bytes = true;
        d.expected = *expected;
        d.actual = *actual;
    }
    log_.report(std::move(d));
    stopped_ = true;
}

void NetReplay::serve(vk::netsim::Connection &c)
{
    Channel *ch = nullptr;
    {
        // Finding and marking a channel is one step under the lock, so two connections to the same
        // address cannot claim the same one. Channels are in recorded order: the second connection
        // to an address plays the second one recorded. The pointer stays valid after unlocking
        // because channels_ does not grow after the constructor.
        std::lock_guard lock(mu_);
        for (auto &candidate : channels_)
            if (candidate.address == c.local_ip() && !candidate.taken) {
                ch = &candidate;
                ch->taken = true;
                break;
            }
    }
    if (stopped()) {
        c.reset();
        return;
    }
    if (!ch && session_.ending != vk::session::Ending::End) {
        // More than a cut session holds: told where the session ends.
        cut_reached_ = true;
        stopped_ = true;
        c.reset();
        return;
    }
    if (!ch) {
        diverge(nullptr, "the program opened one more connection to " + vk::session::ipv4_text(c.local_ip()) +
                             " than the session holds");
        c.reset();
        return;
    }
    play(c, *ch);
    // play() also returns early after a divergence or a stop, so its return alone does not mean
    // the channel is done; the step index decides. finish() waits on this mark.
    std::lock_guard lock(mu_);
    ch->done = ch->next == ch->steps.size();
}

// Subtracts two queues from sent: what the scanner's socket still holds unacknowledged, and what
// lies unread in the program's socket according to the kernel's TCP table. With 100000 sent, 20000
// in the first and 30000 in the second, the program has read 50000. A reading that fails counts as
// 0, so the result then errs high. The final test keeps the unsigned subtraction from wrapping, as
// the readings are not taken at one instant.
std::size_t NetReplay::taken_by_program(vk::netsim::Connection &c, std::size_t sent) const
{
    std::size_t unread = 0;
    int outq = 0;
    if (::ioctl(c.fd(), SIOCOUTQ, &outq) == 0 && outq > 0)
        unread += static_cast<std::size_t>(outq);
    sockaddr_in host{}, scanner{};
    socklen_t hl = sizeof host, sl = sizeof scanner;
    // Seen from the scanner's end, the peer is the host. The row wanted is the host's own socket,
    // so the host goes first in the lookup.
    if (tcp_table_ && ::getpeername(c.fd(), reinterpret_cast<sockaddr *>(&host), &hl) == 0 &&
        ::getsockname(c.fd(), reinterpret_cast<sockaddr *>(&scanner), &sl) == 0) {
        std::string table;
        char buf[16384];
        off_t at = 0;
        // pread with its own offset starts from the top on each call and leaves the shared
        // descriptor's position alone, so connections do not disturb each other's reading.
        for (ssize_t n; (n = ::pread(tcp_table_.get(), buf, sizeof buf, at)) > 0; at += n)
            table.append(buf, static_cast<std::size_t>(n));
        std::size_t queued = 0;
        if (tcp_receive_queue(table, host.sin_addr.s_addr, ntohs(host.sin_port), scanner.sin_addr.s_addr,
                              ntohs(scanner.sin_port), &queued))
            unread += queued;
    }
    return sent > unread ? sent - unread : 0;
}

// Looks for the first streamed exchange that ends beyond `taken`. With exchanges of 1000 and 500
// bytes and 1200 taken, the first is passed over and the second gives 200 of 500. If none is
// found, it falls back to `next` at offset 0, provided that is a TcpIn; otherwise it returns false
// with nothing reported, and the caller words its own divergence. On true the connection has
// already been reset, so the caller must just return.
bool NetReplay::report_stop(vk::netsim::Connection &c, const std::vector<Streamed> &streamed, std::size_t taken,
                            const Exchange &next, const Bytes &written)
{
    const Exchange *left = &next;
    std::size_t of = 0, size = next.payload_size ? next.payload_size : next.bytes.size();
    for (const Streamed &s : streamed)
        if (s.start + s.size > taken) {
            left = s.exchange;
            of = taken - s.start;
            size = s.size;
            break;
        }
    if (left == &next && next.kind != Kind::TcpIn)
        return false; // it read all the scanner sent
    const int number = static_cast<int>(left - session_.exchanges.data()) + 1;
    const Bytes none;
    diverge(left, vk::session::stopped_reading(of, size, number, left->line, written), &none, &written);
    c.reset();
    return true;
}

void NetReplay::play(vk::netsim::Connection &c, Channel &ch)
{
    // Counts the program's bytes already matched to TcpOut steps. It is an index into
    // c.received(), which holds the connection's bytes from its start, so anything past it is not
    // yet accounted for.
    std::size_t consumed = 0;
    std::size_t sent = 0; // the scanner's bytes so far
    std::vector<Streamed> streamed;
    // Whether the program wrote beyond what the session has it write so far,
    // seen in the socket before the scanner's waits take it in. What the
    // program had read by then is measured at once, since it may read on
    // (a close drains) as soon as it has written.
    std::size_t taken_when_written = 0;
    auto host_wrote = [&] {
        int waiting = 0;
        const bool in_socket = ::ioctl(c.fd(), FIONREAD, &waiting) == 0 && waiting > 0;
        if (in_socket || c.received().size() > consumed)
            taken_when_written = taken_by_program(c, sent);
        // The bytes seen by FIONREAD may not be in c.received() yet; this short wait lets them
        // arrive there, so that the test below and written_beyond() can see them.
        if (in_socket)
            c.wait_received(consumed + 1, kDiffWaitMs);
        return c.received().size() > consumed;
    };
    // Bytes the program wrote beyond those the session has it write so far.
    auto written_beyond = [&] {
        // Shows at most 64 bytes, with both ends clamped to what has arrived: with 100 consumed
        // and 130 received it gives 30 bytes, with 300 received it gives 64, and with nothing new
        // it is empty.
        const std::vector<std::uint8_t> r = c.received();
        return Bytes(r.begin() + static_cast<long>(std::min(consumed, r.size())),
                     r.begin() + static_cast<long>(std::min(consumed + 64, r.size())));
    };
    const auto &ex = session_.exchanges;
    // A recorded pause counts from the host's last action or the last noted
    // pause, as the recorder measured it: the time spent sending the bytes
    // in between is part of it.
    std::uint64_t since = vk::now_ms();
    auto keep_pause = [&](const Exchange &e) {
        if (loose_ || !e.pause_ms)
            return;
        // Waits only for what is left of the pause. With since at 1000, a pause of 500 and now at
        // 1200, until is 1500 and 300 ms remain; a step already late does not wait. An exchange
        // without a pause returned above and left since alone, so its time counts towards the next
        // pause.
        const std::uint64_t until = since + e.pause_ms, now = vk::now_ms();
        if (until > now && e.kind == Kind::TcpIn) {
            // The pause before the scanner's bytes, cut short by a write of
            // the program (which then left the session, or asked for status).
            pausing_ = &e;
            c.wait_received(consumed + 1, static_cast<int>(until - now));
            // answer() reads this while it handles a datagram, so it must be set only as long as
            // the pause is being waited out.
            pausing_ = nullptr;
        } else if (until > now) {
            c.pause(static_cast<int>(until - now));
        }
        since = vk::now_ms();
    };
    auto received_from = [&](std::size_t from, std::size_t upto) {
        const std::vector<std::uint8_t> r = c.received();
        return Bytes(r.begin() + static_cast<long>(std::min(from, r.size())),
                     r.begin() + static_cast<long>(std::min(upto, r.size())));
    };
    while (ch.next < ch.steps.size()) {
        if (stopped() || c.stopping()) {
            c.reset();
            return;
        }
        const Exchange &e = ex[ch.steps[ch.next]];
        switch (e.kind) {
        case Kind::TcpOut: {
            const Bytes wrote = file_.payload(e);
            const std::size_t need = consumed + wrote.size();
            for (;;) {
                // Compares whatever has arrived so far, so a wrong byte is noticed before the full
                // length is in. If 4 of 10 recorded bytes are there, those 4 are checked and the
                // loop waits for the rest. got is at most as long as wrote, which keeps the
                // comparison in range.
                const Bytes got = received_from(consumed, need);
                if (!std::equal(got.begin(), got.end(), wrote.begin())) {
                    c.wait_received(need, kDiffWaitMs);
                    const Bytes all = received_from(consumed, need);
                    // A program that left scanner bytes unread departed from the session before
                    // this write, so that is reported in preference to the differing bytes.
                    if (report_stop(c, streamed, taken_by_program(c, sent), e, all))
                        return;
                    diverge(&e, "the program wrote other bytes on " + conn_text(e) + " to " +
                                    vk::session::ipv4_text(ch.address),
                            &wrote, &all);
                    c.reset();
                    return;
                }
                if (got.size() == wrote.size())
                    break;
                // Tested after the bytes, so a program that writes everything and closes at once
                // has already left the loop and is not blamed for closing early.
                if (c.peer_closed()) {
                    diverge(&e, "the program closed " + conn_text(e) + " after " + std::to_string(got.size()) +
                                    " of the " + std::to_string(wrote.size()) + " bytes it wrote in the session",
                            &wrote, &got);
                    return;
                }
                if (stopped() || c.stopping()) {
                    c.reset();
                    return;
                }
                c.wait_received(need, kSliceMs);
            }
            // Moves on by the recorded length only. Bytes beyond it stay for the next step, so two
            // recorded writes that arrive together still match.
            consumed = need;
            since = vk::now_ms();
            break;
        }
        case Kind::TcpIn: {
            keep_pause(e);
            Bytes out = file_.payload(e);
            const std::size_t own = out.size();
            // Entered before anything is sent, so that report_stop() can place a stop inside this
            // exchange or at its very start.
            streamed.push_back({&e, sent, own});
            // Loose: the scanner's bytes up to the next host action in one go
            // (at most a megabyte of them).
            while (loose_ && ch.next + 1 < ch.steps.size() && ex[ch.steps[ch.next + 1]].kind == Kind::TcpIn &&
                   out.size() < kLooseJoinBytes) {
                // The size is tested before a step is added, so the last one may carry the total
                // past kLooseJoinBytes: 900 KiB plus 300 KiB are sent as 1200 KiB, and then the
                // joining ends. Each joined step gets its own Streamed entry, which keeps reports
                // exact to the exchange.
                ++ch.next;
                const Exchange &more = ex[ch.steps[ch.next]];
                const Bytes more_bytes = file_.payload(more);
                streamed.push_back({&more, sent + out.size(), more_bytes.size()});
                out.insert(out.end(), more_bytes.begin(), more_bytes.end());
            }
            // A program that writes while the scanner sends has stopped
            // reading where the session goes on.
            for (std::size_t off = 0; off < out.size(); off += kPieceBytes) {
                // Looks before each piece: 150 KiB go out as 64, 64 and 22 KiB with three looks.
                // As e is a TcpIn, report_stop() has an exchange to name even if the program read
                // all that was sent, so a write at this point ends the connection.
                if (host_wrote() && report_stop(c, streamed, taken_when_written, e, written_beyond()))
                    return;
                const std::size_t n = std::min(kPieceBytes, out.size() - off);
                if (!c.send(out.data() + off, n)) {
                    // A send also fails when the replay itself is being stopped; only otherwise is
                    // the program held to have closed the connection.
                    if (!stopped() && !c.stopping())
                        diverge(&e, "the program closed " + conn_text(e) + " before it read the scanner's " +
                                        std::to_string(own) + " bytes");
                    return;
                }
                sent += n;
            }
            break;
        }
        case Kind::TcpEof:
            keep_pause(e);
            c.close_write();
            break;
        case Kind::TcpReset:
            keep_pause(e);
            // Counted here because the return skips the increment at the end of the loop. Without
            // it serve() would leave the channel not done, and finish() would take the reset for
            // unplayed.
            ++ch.next;
            c.reset();
            return;
        case Kind::TcpClose:
            for (;;) {
                // Checked before the close, so that a program which writes something extra and
                // then closes is still caught.
                if (c.received().size() > consumed) {
                    const Bytes extra = received_from(consumed, consumed + 64);
                    if (report_stop(c, streamed, taken_by_program(c, sent), e, extra))
                        return;
                    const Bytes none;
                    diverge(&e, "the program wrote more on " + conn_text(e) + " where the session has it close",
                            &none, &extra);
                    c.reset();
                    return;
                }
                if (c.peer_closed())
                    break;
                if (stopped() || c.stopping())
                    return;
                c.wait_received(consumed + 1, kSliceMs);
            }
            break;
        default:
            break;
        }
        ++ch.next;
    }
    if (session_.ending != vk::session::Ending::End) {
        // A cut session: once every connection is played, nothing more is
        // known of the scanners, and the program is stopped there.
        std::lock_guard lock(mu_);
        ch.played = true;
        // Channels that no connection has claimed yet count as not played, so the end of a cut
        // session is held back until the program has opened those too.
        if (std::all_of(channels_.begin(), channels_.end(), [](const Channel &x) { return x.played; })) {
            cut_reached_ = true;
            stopped_ = true;
        }
    }
    if (cut_reached()) {
        c.reset();
        return;
    }
    // The session ends with the connection open: hold it until the host is done.
    while (!stopped() && !c.stopping() && !c.peer_closed())
        c.wait_received(c.received().size() + 1, kSliceMs);
}

std::vector<vk::netsim::UdpReply> NetReplay::answer(const vk::netsim::UdpDatagram &d)
{
    std::vector<vk::netsim::UdpReply> replies;
    // Datagrams that are not status requests are dropped without a reply and without a divergence.
    if (stopped() || !is_request(d.bytes))
        return replies;
    const bool unicast = std::any_of(session_.scanners.begin(), session_.scanners.end(),
                                     [&](const auto &s) { return s.address == d.dst_ip; });
    if (!unicast) {
        // Discovery: every scanner that answered the broadcast then answers now.
        const Exchange *request = nullptr;
        // Finds the first recorded request sent to an address that is no scanner's, which is the
        // broadcast. It is needed only to tell whether a reply echoed that request's time stamp;
        // without one, the replies go out unchanged.
        for (const auto &e : session_.exchanges)
            if (e.kind == Kind::UdpOut && !request &&
                std::none_of(session_.scanners.begin(), session_.scanners.end(),
                             [&](const auto &x) { return x.address == e.peer; }))
                request = &e;
        for (const auto &s : session_.scanners) {
            if (s.discovery_reply.empty())
                continue;
            vk::netsim::UdpReply r;
            r.bytes = request ? echoed(s.discovery_reply, file_.payload(*request), d.bytes) : s.discovery_reply;
            r.from_ip = s.address;
            replies.push_back(std::move(r));
        }
        return replies;
    }
    std::lock_guard lock(mu_);
    const auto key = std::make_pair(d.dst_ip, d.bytes.size());
    const auto it = unicast_.find(key);
    if (it == unicast_.end() || it->second.empty()) {
        // During a recorded pause the report stands at the exchange that
        // pause leads to.
        const Exchange *during = pausing_.load();
        std::string what = "the program sent a " + std::to_string(d.bytes.size()) + "-byte request to " +
                           vk::session::ipv4_text(d.dst_ip) + ":" + std::to_string(vk::kScannerPort) +
                           " that the session holds no answer to";
        if (during)
            what += ", during the scanner's recorded pause of " + std::to_string(during->pause_ms) + " ms";
        const Bytes none;
        diverge(during, std::move(what), &none, &d.bytes);
        return replies;
    }
    // The nth request gets the answers of the nth recorded one, and the last set is repeated once
    // they run out: with three recorded, requests 1 to 5 get sets 0, 1, 2, 2, 2. The empty case
    // returned above, so size() - 1 cannot wrap. A request recorded without replies is met with
    // silence again.
    std::size_t &k = asked_[key];
    const Answered &a = it->second[std::min(k, it->second.size() - 1)];
    ++k;
    for (const Exchange *r : a.replies) {
        vk::netsim::UdpReply reply;
        reply.bytes = echoed(file_.payload(*r), file_.payload(*a.request), d.bytes);
        reply.from_ip = r->peer;
        replies.push_back(std::move(reply));
    }
    return replies;
}

// Call it once the program has ended. It polls every 10 ms until the claimed channels are done,
// giving up on a stop or after kFinishMs, and only then judges what is missing.
void NetReplay::finish()
{
    const std::uint64_t start = vk::now_ms();
    for (;;) {
        bool busy = false;
        {
            std::lock_guard lock(mu_);
            for (const auto &ch : channels_)
                busy = busy || (ch.taken && !ch.done);
        }
        if (!busy || stopped() || vk::now_ms() - start > kFinishMs)
            break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // mu_ is not held here, because serve() and answer() take it and must be able to return while
    // the scanner is shut down.
    scanner_.reset();
    if (cut_reached())
        return; // the program went as far as the session goes
    std::lock_guard lock(mu_);
    const Exchange *first = nullptr;
    for (const auto &ch : channels_)
        if (ch.next < ch.steps.size()) {
            const Exchange *e = &session_.exchanges[ch.steps[ch.next]];
            if (!ch.taken) {
                // The connect itself precedes the first step.
                for (const auto &x : session_.exchanges)
                    if (x.kind == Kind::TcpConnect && x.channel == ch.number)
                        e = &x;
            }
            // The exchanges lie in one vector, so the lower pointer is the earlier exchange. If
            // one channel is stuck at exchange 12 and another was never opened though its connect
            // is exchange 9, the report names exchange 9.
            if (!first || e < first)
                first = e;
        }
    if (!first)
        return;
    std::string what;
    switch (first->kind) {
    case Kind::TcpConnect:
        what = "the program ended without making " + conn_text(*first) + " to " + vk::session::ipv4_text(first->peer);
        break;
    case Kind::TcpOut:
        what = "the program ended without writing these bytes on " + conn_text(*first);
        break;
    case Kind::TcpClose:
        what = "the program ended without closing " + conn_text(*first);
        break;
    default:
        what = "the program ended before " + std::string(vk::session::kind_name(first->kind)) + " on " +
               conn_text(*first);
        break;
    }
    const Bytes none;
    const Bytes wrote = file_.payload(*first);
    // Only a missing write carries bytes, the recorded ones against nothing. For the other kinds
    // the null pointer makes diverge() leave both sides out.
    diverge(first, std::move(what), first->kind == Kind::TcpOut ? &wrote : nullptr, &none);
}

} // namespace vk::vksim
