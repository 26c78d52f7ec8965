#include "sim/net/recorded_scanner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "Common/internal/clock.h"
#include "record/replay/run_pace.h"
#include "sim/net/sim_scanner.h"
#include "sim/net/topology.h"
#include "sim/net/tcp_queue_table.h"

namespace vk::netsim {
namespace {

using session::Bytes;
using session::Exchange;
using session::Kind;
using Write = replay::NetScript::Connection::Write;
using Clock = std::chrono::steady_clock;

constexpr int kSliceMs = 100;             // of every wait for the host
constexpr int kDiffWaitMs = 200;          // for the rest of a write that went wrong
constexpr std::uint64_t kFinishMs = 1500; // for connections to end after the program
// The scanner's bytes go out in pieces of at most this size, so that a
// program that writes while they flow is seen at once.
constexpr std::size_t kPieceBytes = 64 * 1024;
// The payloads read from the file ahead of their turn: enough that an
// unpaced colour page goes out as fast as the simulator's own scanner
// sends it, while the reader, slower than that on a compressed file,
// goes on with the rest.
constexpr std::size_t kAheadBytes = 16u << 20;

Bytes received_from(const Connection &c, std::size_t from, std::size_t upto)
{
    const std::vector<std::uint8_t> r = c.received();
    return Bytes(r.begin() + static_cast<long>(std::min(from, r.size())),
                 r.begin() + static_cast<long>(std::min(upto, r.size())));
}

} // namespace

// One connection of the program playing one recorded connection: each step
// the script gives is played on the socket; false from a step ends the
// connection there.
class RecordedScanners::Player {
public:
    Player(RecordedScanners &owner, Connection &c, replay::NetScript::Connection &rc)
        : owner_(owner), c_(c), rc_(rc)
    {
    }

    void play();

private:
    bool halted() const { return owner_.stopped() || c_.stopping(); }
    bool write_step(const Exchange &e);
    bool read_step(const Exchange &e);
    bool close_step(const Exchange &e);
    void keep_pause(const Exchange &e);
    // Waits until due, or (cut_short) until the program writes.
    void wait_until(Clock::time_point due, bool cut_short);
    bool host_wrote();
    // Reports d and resets the connection.
    bool fail(session::Divergence d)
    {
        owner_.diverge(std::move(d));
        c_.reset();
        return false;
    }
    // The program wrote `written` where it should have read: reported
    // when it stopped reading in the middle of the session.
    bool stopped_reading(const Exchange &e, std::size_t taken, const Bytes &written)
    {
        if (auto d = rc_.stopped_reading(e, taken, written))
            return !fail(std::move(*d));
        return false;
    }

    RecordedScanners &owner_;
    Connection &c_;
    replay::NetScript::Connection &rc_;
    // A recorded pause counts from the host's last action or the last noted
    // pause, as the recorder measured it: the time spent sending the bytes
    // in between is part of it.
    Clock::time_point since_ = Clock::now();
    // The lines of the scanner's run after its last noted pause.
    replay::RunPace pace_;
    // What the program had read when it wrote beyond what the session has
    // it write so far, measured at once, since it may read on (a close
    // drains) as soon as it has written.
    std::size_t taken_when_written_ = 0;
    Bytes sending_; // the scanner's bytes of the line being sent
};

void RecordedScanners::Player::play()
{
    while (const Exchange *e = rc_.step()) {
        if (halted()) {
            c_.reset();
            return;
        }
        bool go_on = true;
        switch (e->kind) {
        case Kind::TcpOut:
            go_on = write_step(*e);
            break;
        case Kind::TcpIn:
            go_on = read_step(*e);
            break;
        case Kind::TcpEof:
            keep_pause(*e);
            c_.close_write();
            break;
        case Kind::TcpReset:
            keep_pause(*e);
            rc_.next();
            c_.reset();
            return;
        case Kind::TcpClose:
            go_on = close_step(*e);
            break;
        default:
            break;
        }
        if (!go_on)
            return;
        rc_.next();
    }
    owner_.script_.played(rc_);
    if (owner_.cut_reached()) {
        c_.reset();
        return;
    }
    // The session ends with the connection open: hold it until the host is done.
    while (!halted() && !c_.peer_closed())
        c_.wait_received(c_.received_size() + 1, kSliceMs);
}

// The program must write the step's bytes.
bool RecordedScanners::Player::write_step(const Exchange &)
{
    const Bytes wrote = rc_.expected_write();
    const std::size_t need = rc_.consumed() + wrote.size();
    for (;;) {
        const Bytes got = received_from(c_, rc_.consumed(), need);
        const Write verdict = replay::NetScript::Connection::judge_write(wrote, got);
        if (verdict == Write::Wrong) {
            c_.wait_received(need, kDiffWaitMs);
            const Bytes all = received_from(c_, rc_.consumed(), need);
            if (stopped_reading(*rc_.step(), owner_.taken_by_program(c_, rc_.sent()), all))
                return false;
            return fail(rc_.other_bytes(wrote, all));
        }
        if (verdict == Write::Done)
            break;
        if (c_.peer_closed()) {
            owner_.diverge(rc_.closed_while_writing(wrote, got));
            return false;
        }
        if (halted()) {
            c_.reset();
            return false;
        }
        c_.wait_received(need, kSliceMs);
    }
    rc_.written(wrote.size());
    since_ = Clock::now();
    pace_.restart();
    return true;
}

// The scanner's bytes, after its pause; a program that writes while they
// flow has stopped reading where the session goes on.
bool RecordedScanners::Player::read_step(const Exchange &e)
{
    keep_pause(e);
    // The bytes go out from this thread's own buffer, written just now:
    // the kernel copies a fast transfer from it at the pace of the live
    // scanner's, and from the buffer the reader wrote (another thread,
    // long before) measured slower.
    rc_.scanner_bytes(&sending_);
    const Bytes &out = sending_;
    for (std::size_t off = 0; off < out.size(); off += kPieceBytes) {
        if (host_wrote()) {
            const Bytes beyond = received_from(c_, rc_.consumed(), rc_.consumed() + 64);
            if (stopped_reading(e, taken_when_written_, beyond))
                return false;
        }
        const std::size_t n = std::min(kPieceBytes, out.size() - off);
        if (!c_.send(out.data() + off, n)) {
            if (!halted())
                owner_.diverge(rc_.closed_while_reading(e));
            return false;
        }
        rc_.sent(n);
    }
    return true;
}

// The program must close, and write nothing more.
bool RecordedScanners::Player::close_step(const Exchange &e)
{
    for (;;) {
        if (c_.received_size() > rc_.consumed()) {
            const Bytes extra = received_from(c_, rc_.consumed(), rc_.consumed() + 64);
            if (stopped_reading(e, owner_.taken_by_program(c_, rc_.sent()), extra))
                return false;
            return fail(rc_.wrote_at_close(extra));
        }
        if (c_.peer_closed())
            return true;
        if (halted())
            return false;
        c_.wait_received(rc_.consumed() + 1, kSliceMs);
    }
}

void RecordedScanners::Player::keep_pause(const Exchange &e)
{
    if (owner_.script_.loose())
        return;
    const std::uint64_t pause = owner_.script_.pause_before(e);
    // A line between two noted pauses: its interval's pace, looked up
    // once an interval (and once for a run's lines after its last one).
    if (e.kind == Kind::TcpIn && !pause && pace_.wants_closing()) {
        const auto ahead = rc_.closing_ahead();
        pace_.closing(ahead.bytes, ahead.pause_ms);
    }
    // The scanner's bytes: their noted pause, or the pace of their run.
    const std::uint64_t due_us = e.kind == Kind::TcpIn ? pace_.due_us(replay::payload_size(e), pause) : pause * 1000;
    if (!due_us)
        return;
    const Clock::time_point due = since_ + std::chrono::microseconds(due_us), now = Clock::now();
    if (due > now) {
        // The pause before the scanner's bytes is cut short by a write of
        // the program (which then left the session, or asked for status).
        const bool noted = pause && e.kind == Kind::TcpIn;
        if (noted)
            owner_.script_.set_pausing(&e);
        wait_until(due, e.kind == Kind::TcpIn);
        if (noted)
            owner_.script_.set_pausing(nullptr);
    }
    if (pause)
        since_ = replay::pause_mark(due, now);
}

void RecordedScanners::Player::wait_until(Clock::time_point due, bool cut_short)
{
    const auto ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count());
    if (ms <= 0)
        return;
    if (cut_short)
        c_.wait_received(rc_.consumed() + 1, ms);
    else
        c_.pause(ms);
}

// Whether the program wrote beyond what the session has it write so far,
// seen in the socket before the scanner's waits take it in.
bool RecordedScanners::Player::host_wrote()
{
    int waiting = 0;
    const bool in_socket = ::ioctl(c_.fd(), FIONREAD, &waiting) == 0 && waiting > 0;
    if (in_socket || c_.received_size() > rc_.consumed())
        taken_when_written_ = owner_.taken_by_program(c_, rc_.sent());
    if (in_socket)
        c_.wait_received(rc_.consumed() + 1, kDiffWaitMs);
    return c_.received_size() > rc_.consumed();
}

RecordedScanners::RecordedScanners(const session::Session &s, replay::PayloadInto payload, bool loose,
                                   replay::DivergenceLog &log)
    : ahead_(s, std::move(payload), kAheadBytes),
      script_(
          s, [this](const Exchange &e) { return ahead_.take(e); }, loose,
          [this](const Exchange &e, Bytes *out) { ahead_.append_to(e, out); }),
      log_(log)
{
}

RecordedScanners::~RecordedScanners()
{
    scanner_.reset();
    topology_.reset();
}

std::string RecordedScanners::host_address() const { return session::ipv4_text(script_.host_address()); }

std::vector<std::string> RecordedScanners::scanner_addresses() const
{
    std::vector<std::string> out;
    for (const auto &s : script_.session().scanners)
        out.push_back(session::ipv4_text(s.address));
    return out;
}

bool RecordedScanners::start(std::string *error)
{
    const session::Session &session = script_.session();
    // Opened here, on the main thread: the table of this (the host's) namespace.
    tcp_table_ = UniqueFd(::open("/proc/self/net/tcp", O_RDONLY | O_CLOEXEC));
    topology_ = std::make_unique<Topology>();
    const auto cidr = [&](std::uint32_t a) {
        return session::ipv4_text(a) + "/" + std::to_string(script_.host_prefix());
    };
    if (!topology_->ok() || session.scanners.empty() ||
        !topology_->add_link(Topology::kHostLink, Topology::kScannerLink, cidr(script_.host_address()),
                             cidr(session.scanners.front().address))) {
        *error = "cannot make the simulated network: " +
                 (session.scanners.empty() ? std::string("the session names no scanner") : topology_->error());
        return false;
    }
    for (std::size_t i = 1; i < session.scanners.size(); ++i)
        if (!topology_->add_address(Side::Scanner, Topology::kScannerLink, cidr(session.scanners[i].address))) {
            *error = "cannot add the scanner addresses: " + topology_->error();
            return false;
        }
    ScannerConfig config;
    // A scanner that never took a connection refuses it, or lets it time out.
    config.tcp_addresses = script_.accepting();
    config.drop_syn_addresses = script_.timing_out();
    config.on_connection = [this](Connection &c) { serve(c); };
    config.udp = true;
    config.on_datagram = [this](const UdpDatagram &d) { return answer(d); };
    // The session's lines are the host's receives: a short one after a
    // long one (a row's tail, a reply) goes out when due, not when the
    // host has acknowledged the line before.
    config.no_delay = true;
    scanner_ = std::make_unique<SimScanner>(std::move(config));
    if (!scanner_->ok()) {
        *error = "cannot start the recorded scanners: " + scanner_->error();
        return false;
    }
    ahead_.start();
    return true;
}

void RecordedScanners::serve(Connection &c)
{
    replay::NetScript::Opened o = script_.open(c.local_ip());
    if (stopped() && !o.session_end) {
        c.reset();
        return;
    }
    if (!o.connection) {
        if (o.divergence)
            diverge(std::move(*o.divergence));
        c.reset();
        return;
    }
    Player(*this, c, *o.connection).play();
    // What it left unplayed is not read ahead, nor kept.
    for (const Exchange *e : o.connection->steps_left())
        ahead_.forget(*e);
    script_.ended(*o.connection);
}

std::size_t RecordedScanners::taken_by_program(Connection &c, std::size_t sent) const
{
    std::size_t unread = 0;
    int outq = 0;
    if (::ioctl(c.fd(), SIOCOUTQ, &outq) == 0 && outq > 0)
        unread += static_cast<std::size_t>(outq);
    sockaddr_in host{}, scanner{};
    socklen_t hl = sizeof host, sl = sizeof scanner;
    if (tcp_table_ && ::getpeername(c.fd(), reinterpret_cast<sockaddr *>(&host), &hl) == 0 &&
        ::getsockname(c.fd(), reinterpret_cast<sockaddr *>(&scanner), &sl) == 0) {
        std::string table;
        char buf[16384];
        off_t at = 0;
        for (ssize_t n; (n = ::pread(tcp_table_.get(), buf, sizeof buf, at)) > 0; at += n)
            table.append(buf, static_cast<std::size_t>(n));
        std::size_t queued = 0;
        if (tcp_receive_queue(table, host.sin_addr.s_addr, ntohs(host.sin_port), scanner.sin_addr.s_addr,
                              ntohs(scanner.sin_port), &queued))
            unread += queued;
    }
    return sent > unread ? sent - unread : 0;
}

std::vector<UdpReply> RecordedScanners::answer(const UdpDatagram &d)
{
    std::vector<UdpReply> replies;
    if (stopped())
        return replies;
    replay::Answer a = script_.answer(d.dst_ip, d.bytes);
    if (a.divergence)
        diverge(std::move(*a.divergence));
    for (replay::Datagram &r : a.replies) {
        UdpReply reply;
        reply.bytes = std::move(r.bytes);
        reply.from_ip = r.from;
        replies.push_back(std::move(reply));
    }
    return replies;
}

void RecordedScanners::finish()
{
    const std::uint64_t start = now_ms();
    while (script_.busy() && !stopped() && now_ms() - start <= kFinishMs) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    scanner_.reset();
    if (auto d = script_.unplayed())
        diverge(std::move(*d));
}

} // namespace vk::netsim
